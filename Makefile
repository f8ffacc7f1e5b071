# The two everyday commands: `make run` and `make test`. Everything installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
NATIVE_TEST := $(BUILD)/native-test
NATIVE_ASAN := $(BUILD)/native-asan
NATIVE_PROD := $(BUILD)/native-prod
NATIVE_FUZZ := $(BUILD)/fuzz
CMAKE_GEN := -G Ninja

# The web UI is built once per flavour into dist/<flavour>: test (loopback service doubles, for running
# and the end-to-end tests) and production (the shipped build). Each rebuilds only when its sources
# change, and publishes only files whose bytes changed.
WEB_SOURCES := $(shell find src packages -type f -not -path '*/node_modules/*' 2>/dev/null) \
               index.html call-popup.html vite.config.ts tsconfig.json package.json package-lock.json \
               scripts/build-web scripts/publish-changed.mjs
WEB_TEST := dist/.staging/test.stamp
WEB_PROD := dist/.staging/production.stamp

.PHONY: all bootstrap web web-prod native native-prod native-asan run test test-web test-native test-asan \
        test-secret-service test-prod-ui test-e2e test-fuzz native-fuzz fuzz bench soak clean

all: native

bootstrap:
	@scripts/bootstrap

web: $(WEB_TEST)
web-prod: $(WEB_PROD)

$(WEB_TEST): $(WEB_SOURCES) .env.loopback | bootstrap
	scripts/build-web test
	@touch $@

$(WEB_PROD): $(WEB_SOURCES) .env.production | bootstrap
	scripts/build-web production
	@touch $@

native: web
	cmake -S native -B $(NATIVE_TEST) $(CMAKE_GEN) -DVIR_FLAVOUR=test -DVIR_WERROR=ON >/dev/null
	cmake --build $(NATIVE_TEST) -j $(JOBS)

# The shipped program: optimised, embedding the production UI.
native-prod: web-prod
	cmake -S native -B $(NATIVE_PROD) $(CMAKE_GEN) -DVIR_FLAVOUR=production -DCMAKE_BUILD_TYPE=Release -DVIR_WERROR=ON >/dev/null
	cmake --build $(NATIVE_PROD) -j $(JOBS)

# -O1 and shared libraries: at -O0, each test binary holding its own copy, the tree took 12 GB.
native-asan: web
	cmake -S native -B $(NATIVE_ASAN) $(CMAKE_GEN) -DVIR_FLAVOUR=test -DVIR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 -DVIR_SHARED_LIBRARIES=ON -DVIR_WERROR=ON >/dev/null
	cmake --build $(NATIVE_ASAN) -j $(JOBS)

# The libFuzzer targets of native/fuzz/, with AddressSanitizer and UndefinedBehaviorSanitizer. They embed
# the unit tests' small web fixture, so they need no web build.
native-fuzz: bootstrap
	cmake -S native -B $(NATIVE_FUZZ) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DVIR_FLAVOUR=test -DVIR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVIR_WEB_DIST_DIR=tests/context/fixtures/web >/dev/null
	cmake --build $(NATIVE_FUZZ) --target vir_fuzz_targets -j $(JOBS)

# Each target for a share of FUZZ_TOTAL_SECONDS (600), or FUZZ_SECONDS each; FUZZ_TARGETS picks some.
fuzz: native-fuzz
	@scripts/fuzz run

run: native
	@scripts/run-app

test: test-web test-native test-secret-service test-asan test-fuzz test-prod-ui test-e2e
	@echo "make test: all suites passed"

test-web: bootstrap
	npx eslint .
	npx tsc -b
	npx vitest run

test-native: native
	scripts/with-session ctest --test-dir $(NATIVE_TEST) --output-on-failure -j $(JOBS) -LE secret_service

test-secret-service: native
	native/tests/run-secret-service-tests ctest --test-dir $(NATIVE_TEST) --output-on-failure -L secret_service

test-asan: native-asan
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/with-session ctest --test-dir $(NATIVE_ASAN) --output-on-failure -j $(JOBS) -LE secret_service

# Each fuzz target for 30 s on its corpus.
test-fuzz: native-fuzz
	@scripts/fuzz test

# The production program must embed the production UI: no loopback origin, no test channel.
test-prod-ui: native-prod
	$(NATIVE_PROD)/vir_embedded_ui_check production

test-e2e: native
	@scripts/private-network scripts/test-e2e

bench: native
	@scripts/private-network scripts/bench

# Soaks of the real program (kill -9 during journal writes); VIR_SOAK_KILL_ROUNDS and VIR_SOAK_SEED
# set its size and replay a run.
soak: native
	scripts/with-session npx vitest run --config vitest.soak.config.ts

clean:
	rm -rf $(BUILD) dist
