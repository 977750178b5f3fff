// The part of a whois answer that may be long: objects in RPSL or the items of a list. It is
// measured against the answer's size cap before any of it is written, so that the cap holds
// inside one object too and an IRRd-style answer can give its length first; then it is written
// part by part, as the client takes the answer, so that a connection holds one part at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace morvane::whois {

// Where the writing of one object stands.
struct ObjectCursor {
  size_t attribute = 0;
  size_t pos = 0;  // in the attribute's raw value
  enum class Stage { Key, Text, LineStart } stage = Stage::Key;
};

// Appends `o` from where `c` stands until `out` has grown by about `room` bytes; true once the
// object is written whole. The form is that of AppendObject.
bool WriteObject(std::string& out, const RegObject& o, ObjectCursor& c, size_t room);
// The bytes that AppendObject writes for `o`, or `limit` + 1 when they are more than `limit`
// (counting stops there, so that a huge object costs no more than the limit).
size_t ObjectSize(const RegObject& o, size_t limit);

class Tail {
 public:
  Tail() = default;
  // RIPE-style: objects, each followed by a blank line, as many as fit in `budget` bytes; the
  // rest is replaced by the "answer too large" error.
  static Tail RipeObjects(std::vector<const RegObject*> objects, size_t budget);
  // IRRd-style: one A<length> frame of the objects, separated by blank lines, or the error
  // "F answer too large" when the data is over `cap`.
  static Tail IrrObjects(std::vector<const RegObject*> objects, size_t cap);
  // IRRd-style: one A<length> frame of the items, separated by blanks, or the error.
  static Tail IrrList(std::vector<std::string> items, size_t cap);

  bool Empty() const { return form_ == Form::None; }
  // Measures the answer against its cap, reading at most about `scan` bytes of it in this call;
  // true once it is known what will be written.
  bool Measure(size_t scan);
  // Once measured: whether the cap cut the answer short.
  bool Cut() const { return cut_; }
  // Once measured: the bytes it writes.
  size_t Size() const { return size_; }
  // Once measured: appends about `room` bytes more; false once the answer is written whole.
  bool Write(std::string& out, size_t room);

 private:
  enum class Form { None, Ripe, IrrObjects, IrrList };

  bool measureObjects(size_t scan);
  bool writeRipe(std::string& out, size_t limit);
  bool writeIrr(std::string& out, size_t limit);

  Form form_ = Form::None;
  std::vector<const RegObject*> objects_;
  std::string list_;  // IRRd-style list: the items joined
  size_t budget_ = 0;
  // Measuring: the next item to measure, the bytes of those before it.
  size_t measured_ = 0;
  size_t used_ = 0;
  bool known_ = false;
  bool cut_ = false;
  size_t fit_ = 0;   // RIPE-style: the objects that fit
  size_t size_ = 0;  // bytes it writes, once measured
  // Writing: the next object (or byte of the list), where its writing stands, whether the
  // frame's head is out.
  size_t next_ = 0;
  ObjectCursor cursor_;
  bool headDone_ = false;
};

}  // namespace morvane::whois
