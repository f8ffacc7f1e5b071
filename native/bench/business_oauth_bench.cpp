// Cost of the business OAuth hand-off on the device: sealing and opening one envelope with a credential
// of typical size, and an attempt from prepare_business_oauth to complete_business_oauth with the
// broker's sealing left out of the timing and discovery answering at once. One operation per
// repetition, so the median and p99 are those of single operations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connectors/business_oauth_commands.h"
#include "connectors/sealed_credential_envelope.h"
#include "platform/crypto.h"
#include "platform/runtime.h"
#include "support/fake_oauth_connectors.h"
#include "support/identity_harness.h"

namespace vir::test {
namespace {

using namespace business_oauth;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 2000;
constexpr std::string_view kContextId = "6f1c2b9e-8d4a-4c71-9b0e-2a6f5d8c1e47";

double p99(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::ranges::sort(sorted);
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * 0.99))];
}

// A HubSpot credential as the broker hands it over: two tokens of a few hundred bytes and six scopes.
std::string credential_text() {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["kind"] = "oauth2";
  j["providerKey"] = "hubspot";
  j["accessToken"] = std::string(600, 'a');
  j["refreshToken"] = std::string(300, 'r');
  j["accessExpiresAt"] = "2030-01-01T00:00:00.000Z";
  j["providerAccountId"] = "hub-4711";
  j["grantedScopes"] = kHubSpotOAuthScopes;
  return j.dump();
}

template <typename Step>
void timed(benchmark::State& state, Step step) {
  for (auto _ : state) {
    const auto start = Clock::now();
    step();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_SealEnvelope(benchmark::State& state) {
  const FakeOAuthBroker broker;
  const auto device = *platform::x25519_generate();
  const std::string plaintext = credential_text();
  timed(state, [&] {
    auto envelope = seal_envelope("hubspot", kCredentialHandoffPurpose, kContextId, broker.keys.private_key,
                                  broker.keys.public_key, device.public_key, platform::byte_span(plaintext));
    benchmark::DoNotOptimize(envelope);
  });
}

void BM_OpenEnvelope(benchmark::State& state) {
  const FakeOAuthBroker broker;
  const auto device = *platform::x25519_generate();
  const auto envelope = broker.seal(kContextId, encode_envelope_bytes(device.public_key), credential_text());
  timed(state, [&] {
    auto plaintext = open_envelope(device.private_key, envelope, broker.keys.public_key);
    if (!plaintext) state.SkipWithError("the envelope did not open");
    benchmark::DoNotOptimize(plaintext);
  });
}

// The device's part of one attempt: prepare, then complete with the broker's envelope (sealed outside
// the timing), the credential checked and written to the vault; discovery answers at once.
void BM_PrepareThenComplete(benchmark::State& state) {
  // Made once: every repetition runs this function again, and a fresh run time's first task would
  // measure the start of its worker thread.
  struct Setup {
    IdentityHarness harness;
    BusinessOAuthState oauth_state;
    std::shared_ptr<FakeOAuthConnectors> connectors = std::make_shared<FakeOAuthConnectors>();
    FakeOAuthBroker broker;
    platform::Runtime runtime{1};
    std::string plaintext = credential_text();
    Setup() { connectors->discovery_answer.reset(); }
  };
  static Setup setup;
  auto& [harness, oauth_state, connectors, broker, runtime, plaintext] = setup;
  for (auto _ : state) {
    auto start = Clock::now();
    auto prepared = prepare_business_oauth(oauth_state, *connectors, "hubspot");
    auto elapsed = Clock::now() - start;
    const auto envelope = broker.seal(prepared->context_id, prepared->device_public_key, plaintext);
    start = Clock::now();
    auto status =
        finish_on(runtime, complete_business_oauth(harness.app(), oauth_state, harness.scope(), connectors,
                                                   "hubspot", broker.public_key(), envelope));
    elapsed += Clock::now() - start;
    if (!status) state.SkipWithError("the attempt did not complete");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

void configure(benchmark::internal::Benchmark* bench) {
  bench->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p99", p99)
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SealEnvelope)->Apply(configure);
BENCHMARK(BM_OpenEnvelope)->Apply(configure);
BENCHMARK(BM_PrepareThenComplete)->Apply(configure);

}  // namespace
}  // namespace vir::test
