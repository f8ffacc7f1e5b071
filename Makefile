# The everyday commands: `make run`, `make check` and `make test`. Everything installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
NATIVE_TEST := $(BUILD)/native-test
NATIVE_ASAN := $(BUILD)/native-asan
NATIVE_PROD := $(BUILD)/native-prod
CMAKE_GEN := -G Ninja
STAGE := scripts/stage
# The sanitizers' reports, with clang's symbolizer for readable stacks.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                 ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

# The web UI is built once per flavour into dist/<flavour>: test (loopback service doubles, for running
# and the end-to-end tests) and production (the shipped build). Each rebuilds only when its sources
# change, and publishes only files whose bytes changed.
WEB_SOURCES := $(shell find src packages -type f -not -path '*/node_modules/*' 2>/dev/null) \
               index.html call-popup.html vite.config.ts tsconfig.json package.json package-lock.json \
               scripts/build-web
WEB_TEST := dist/.staging/test.stamp
WEB_PROD := dist/.staging/production.stamp

.PHONY: all bootstrap web web-prod native native-tests native-prod native-asan native-fuzz configure-native \
        run run-reset check test test-stages format format-check lint types tidy test-web test-web-unit test-native \
        test-asan test-prod-ui test-e2e test-fuzz fuzz bench soak clean

all: native

bootstrap:
	@$(STAGE) "bootstrap (packages, npm ci)" scripts/bootstrap

web: $(WEB_TEST)
web-prod: $(WEB_PROD)

$(WEB_TEST): $(WEB_SOURCES) .env.loopback | bootstrap
	@$(STAGE) "web: build (test)" scripts/build-web test
	@touch $@

$(WEB_PROD): $(WEB_SOURCES) .env.production | bootstrap
	@$(STAGE) "web: build (production)" scripts/build-web production
	@touch $@

# The test flavour, with GCC: the program that `make run`, the end-to-end suites and the bench start (and
# the update suite's next version of it). Its unit tests are built only for `make check`.
configure-native: web
	@cmake -S native -B $(NATIVE_TEST) $(CMAKE_GEN) -DVIR_FLAVOUR=test -DVIR_WERROR=ON >/dev/null

native: configure-native
	@$(STAGE) "native: build program (test flavour)" cmake --build $(NATIVE_TEST) -j $(JOBS) --target vir-evazove vir-evazove-next

native-tests: native
	@$(STAGE) "native: build unit tests" cmake --build $(NATIVE_TEST) -j $(JOBS) --target vir_unit_tests

# The shipped program: optimised, embedding the production UI.
native-prod: web-prod
	@cmake -S native -B $(NATIVE_PROD) $(CMAKE_GEN) -DVIR_FLAVOUR=production -DCMAKE_BUILD_TYPE=Release -DVIR_WERROR=ON >/dev/null
	@$(STAGE) "native: build production program" cmake --build $(NATIVE_PROD) -j $(JOBS)

# The sanitizer tree, with clang: the unit tests, the real-program test and the libFuzzer targets of
# native/fuzz/ under AddressSanitizer and UndefinedBehaviorSanitizer. The program's code carries the
# fuzzers' coverage instrumentation, so one build serves both; -O1 and shared libraries keep it small.
native-asan: web
	@cmake -S native -B $(NATIVE_ASAN) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DVIR_FLAVOUR=test -DVIR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 \
	  -DVIR_SHARED_LIBRARIES=ON -DVIR_WERROR=ON >/dev/null
	@$(STAGE) "native: build sanitizer tree" cmake --build $(NATIVE_ASAN) -j $(JOBS)

native-fuzz: native-asan

# Each fuzz target for a share of FUZZ_TOTAL_SECONDS (600), or FUZZ_SECONDS each; FUZZ_TARGETS picks some.
fuzz: native-fuzz
	@FUZZ_BUILD=$(NATIVE_ASAN) scripts/fuzz run

run: native
	@scripts/run-app

# `make run` against doubles that forget what earlier runs made (VIR_RUN_RESET=1 does the same).
run-reset: native
	@VIR_RUN_RESET=1 scripts/run-app

# The quick loop: formatting, lint, types, tidy and the unit tests of both halves, without sanitizers,
# fuzzing or the real-program suites.
check:
	@$(STAGE) --begin
	@status=0; $(MAKE) --no-print-directory --keep-going format-check lint types test-web-unit tidy test-native || status=$$?; \
	  $(STAGE) --summary "make check"; exit $$status

# Everything: the checks, the unit tests under the sanitizers, fuzzing, the production build and the
# end-to-end suites. The plain unit tests of `make check` are the same tests the sanitizer tree runs.
test:
	@$(STAGE) --begin
	@status=0; $(MAKE) --no-print-directory test-stages || status=$$?; $(STAGE) --summary "make test"; \
	  if ((status == 0)); then echo "make test: all suites passed"; fi; exit $$status

test-stages: bootstrap format-check lint types test-web-unit tidy native test-asan test-fuzz test-prod-ui test-e2e

format:
	@git ls-files -z 'native/*.cpp' 'native/*.h' 'native/*.c' | xargs -0 clang-format-19 -i

format-check: bootstrap
	@$(STAGE) "style: clang-format" bash -c "git ls-files -z 'native/*.cpp' 'native/*.h' 'native/*.c' | \
	  xargs -0 clang-format-19 --dry-run -Werror"

lint: bootstrap
	@$(STAGE) "web: lint" npx eslint .

types: bootstrap
	@$(STAGE) "web: types" npx tsc -b

test-web-unit: bootstrap
	@$(STAGE) "web: unit tests" npx vitest run

test-web: lint types test-web-unit

tidy: configure-native
	@$(STAGE) "style: clang-tidy" scripts/tidy

test-native: native-tests
	@$(STAGE) "native: unit tests" scripts/with-session ctest --test-dir $(NATIVE_TEST) --output-on-failure \
	  -j $(JOBS) -LE 'secret_service|real_program'
	@$(STAGE) "native: Secret Service tests" native/tests/run-secret-service-tests ctest --test-dir $(NATIVE_TEST) \
	  --output-on-failure -L secret_service

test-asan: native-asan
	@$(SANITIZER_ENV) $(STAGE) "native: unit tests (sanitizers)" scripts/with-session ctest --test-dir $(NATIVE_ASAN) \
	  --output-on-failure -j $(JOBS) -LE secret_service
	@$(SANITIZER_ENV) $(STAGE) "native: Secret Service tests (sanitizers)" native/tests/run-secret-service-tests \
	  ctest --test-dir $(NATIVE_ASAN) --output-on-failure -L secret_service

# Each fuzz target for 30 s on its corpus.
test-fuzz: native-fuzz
	@FUZZ_BUILD=$(NATIVE_ASAN) $(STAGE) "native: fuzz targets, 30 s each" scripts/fuzz test

# The production program must embed the production UI: no loopback origin, no test channel.
test-prod-ui: native-prod
	@$(STAGE) "native: production UI check" $(NATIVE_PROD)/vir_embedded_ui_check production

test-e2e: native
	@$(STAGE) "end-to-end suites" scripts/private-network scripts/test-e2e

bench: native
	@cmake --build $(NATIVE_TEST) -j $(JOBS) --target vir_benches
	@scripts/private-network scripts/bench

# Soaks of the real program: kill -9 during journal writes (VIR_SOAK_KILL_ROUNDS) and while the call
# pop-up's position is saved (VIR_SOAK_POPUP_KILL_ROUNDS; its variants, such as a start on a copy of the
# HOME, at the top of e2e/soak/popupPlacementKill.soak.ts), relay faults among calls
# (VIR_SOAK_RELAY_CALLS); VIR_SOAK_SEED replays a run.
soak: native
	scripts/with-session npx vitest run --config vitest.soak.config.ts

clean:
	rm -rf $(BUILD) dist
