// Every kind of answer a running server gives about its loaded data, fetched over loopback and
// kept as bytes, so that two servers (or one server at two moments) can be compared answer for
// answer: the registry API, the ROA document and every ROA format, the root zone, the look-ups,
// /api/whois and the whois listener, RDAP, the members of /api/status and /api/metrics that
// describe the data, and RTR dumps.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morvane::test {

struct AnswerPorts {
  int http = 0;
  int whois = 0;
  int rtr = 0;
};

// What was asked (an HTTP target, "whois QUERY", "rtr vN") -> what came back, normalised.
using Answers = std::map<std::string, std::string>;

// The answers that cover the whole data set (type lists, every object with its back-links,
// the problems, the ROA set, the root zone, searches, status, an RTR dump), with `everyView`
// also through all its other views (patterns, every ROA format, gzip, each RTR version), and,
// for each registry path (type/name) in `objects`, every answer about that one object.
Answers FetchAnswers(const AnswerPorts& ports, const std::vector<std::string>& objects,
                     bool everyView);

// The registry paths of every object the server holds, by its type lists.
std::vector<std::string> ListObjects(int httpPort);

// Where `got` differs from `want`: the bytes around the first difference of each answer (of
// the first few; the others by name); empty when they are the same.
std::string DiffAnswers(const Answers& want, const Answers& got);

}  // namespace morvane::test
