// Writer of the Prometheus text exposition format (version 0.0.4): metric families, each with
// its HELP and TYPE lines followed by its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace morvane {

class MetricsText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family: `type` is "counter", "gauge", "histogram" or "untyped". Names follow the
  // conventions: a morvane_ prefix, base units, counters ending in _total.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line of the family begun last (a histogram's name_bucket, _sum and _count
  // included). Label values are escaped.
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  // A family with one sample and no labels.
  void Gauge(std::string_view name, std::string_view help, double value);
  void Counter(std::string_view name, std::string_view help, uint64_t value);

  const std::string& Text() const { return out_; }
  std::string& Out() { return out_; }

 private:
  void begin(std::string_view name, Labels labels);
  std::string out_;
};

// The shortest text that reads back as `v`: "0.25", "0.00001", "1797820278.5", "1e-30", "+Inf".
std::string FormatMetricValue(double v);

}  // namespace morvane
