// A console reporter for Google Benchmark programs that also keeps each
// run's figures by benchmark name, so the program can end with the RESULT
// lines scripts/bench collects.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ResultCollector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double real_time = 0;  // per iteration, in the benchmark's time unit
    std::map<std::string, double> counters;  // items_per_second, bytes_per_second, ...
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      Figures& f = figures[r.benchmark_name()];
      f.real_time = r.GetAdjustedRealTime();
      for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
    }
  }

  // The counter `name` of run `run`, or 0 when there is none.
  double Counter(const std::string& run, const std::string& name) const {
    const auto it = figures.find(run);
    if (it == figures.end()) return 0;
    const auto c = it->second.counters.find(name);
    return c == it->second.counters.end() ? 0 : c->second;
  }

  std::map<std::string, Figures> figures;
};
