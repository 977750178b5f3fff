/*
 * Builds a metrics page by appending to one string. Family writes the two header lines and Sample
 * the value lines below them, so a family has to be begun before its samples; Gauge and Counter do
 * both for a single value.
 */
#include "server/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace morvane {

namespace {
// Label values stand between quotes and need theirs escaped; help text runs to the end of its line
// and keeps them.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
}
}  // namespace

std::string FormatMetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Plain decimals for the range that durations, sizes and Unix times take ("0.0005", not
  // "5e-04"); exponents beyond it.
  double a = std::fabs(v);
  // Zero is tested apart because it lies below the lower bound. Within these bounds the fixed form
  // takes at most 28 characters, so the buffer suffices.
  bool plain = a == 0 || (a >= 1e-9 && a < 1e21);
  char buf[64];
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::begin(std::string_view name, Labels labels) {
  out_ += name;
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void MetricsText::Sample(std::string_view name, Labels labels, double value) {
  begin(name, labels);
  out_ += FormatMetricValue(value);
  out_ += '\n';
}

// Integers have overloads of their own because a double would round large ones: 9007199254740993
// would come out as 9007199254740992.
void MetricsText::Sample(std::string_view name, Labels labels, uint64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void MetricsText::Sample(std::string_view name, Labels labels, int64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void MetricsText::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, {}, value);
}

void MetricsText::Counter(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, {}, value);
}

}  // namespace morvane
