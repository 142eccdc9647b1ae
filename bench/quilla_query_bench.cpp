// Reading one field of a stored document body and judging a document against
// a query: the raw-path read (simdjson, only the objects along the path)
// against a full nlohmann parse of the same text, and the condition
// evaluator on raw JSON text against parse-then-evaluate.
//
// Run: build/<dir>/bench/quilla_query_bench [--benchmark_min_time=0.2]
// Ends with RATIO lines (time per operation, ours/nlohmann: below 1 means
// ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/jsonpath.h"
#include "quilla/db/condition_eval.h"
#include "quilla/query_builder_impl.h"

namespace {

// A document of about 2.5 KB: flat fields, nested objects, lists.
std::string makeDoc(int seed) {
  nlohmann::ordered_json d;
  d["_id"] = "user-" + std::to_string(seed);
  for (int i = 0; i < 30; ++i)
    d["field" + std::to_string(i)] = "value number " + std::to_string(i * seed);
  d["age"] = 20 + seed % 50;
  d["tags"] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  d["history"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 10; ++i) {
    d["history"].push_back(
        {{"at", 1700000000 + i}, {"what", "login from 10.0.0." + std::to_string(i)}});
  }
  d["profile"] = {
      {"name", "Some Body"},
      {"address", {{"street", "Main Street 1"}, {"city", "Springfield"}, {"zip", "12345"}}},
      {"score", 12.5}};
  return d.dump();
}

const std::string& doc() {
  static const std::string d = makeDoc(7);
  return d;
}

void BM_PathRead_Jsonpath(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto v = platform::jsonpath::Get(d, "profile.address.city");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PathRead_Jsonpath);

void BM_PathRead_Nlohmann(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(d);
    nlohmann::json v = j["profile"]["address"]["city"];
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PathRead_Nlohmann);

std::shared_ptr<const quilla::ConditionGroup> query() {
  static std::unique_ptr<quilla::QueryBuilderImpl> b = [] {
    auto q = std::make_unique<quilla::QueryBuilderImpl>();
    q->Where("age", "$gte", {18}).And("profile.address.city", "$eq", {"Springfield"});
    q->And("tags", "$contains", {"gamma"}).AndNot("field3", "$starts_with", {"nope"});
    return q;
  }();
  return b->GetConditionTree();
}

void BM_Evaluate_RawJSON(benchmark::State& state) {
  const std::string& d = doc();
  auto q = query();
  quilla::db::ConditionEvaluator ev;
  for (auto _ : state) {
    auto m = ev.MatchesJSON(d, q.get());
    if (!m || !*m) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Evaluate_RawJSON);

void BM_Evaluate_ParseThenMatch(benchmark::State& state) {
  const std::string& d = doc();
  auto q = query();
  quilla::db::ConditionEvaluator ev;
  for (auto _ : state) {
    auto j = nlohmann::json::parse(d);
    bool m = ev.Matches(j, q);
    if (!m) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Evaluate_ParseThenMatch);

void BM_Evaluate_Decoded(benchmark::State& state) {
  auto j = nlohmann::json::parse(doc());
  auto q = query();
  quilla::db::ConditionEvaluator ev;
  for (auto _ : state) {
    bool m = ev.Matches(j, q);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Evaluate_Decoded);

// Keeps each benchmark's time per iteration for the RATIO lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto ratio = [&](const char* what, const char* ours, const char* peer) {
    if (rep.ns.count(ours) && rep.ns.count(peer) && rep.ns[peer] > 0) {
      std::printf("RATIO %s ours/nlohmann = %.3f\n", what, rep.ns[ours] / rep.ns[peer]);
    }
  };
  ratio("one-field read time (lower is better)", "BM_PathRead_Jsonpath", "BM_PathRead_Nlohmann");
  ratio("evaluate-from-text time (lower is better)", "BM_Evaluate_RawJSON",
        "BM_Evaluate_ParseThenMatch");
  return 0;
}
