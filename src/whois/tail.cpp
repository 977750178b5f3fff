#include "whois/tail.hpp"

#include <algorithm>
#include <cstring>

namespace morvane::whois {

namespace {

constexpr size_t kValueColumn = 20;
constexpr std::string_view kIndent = "                    ";  // kValueColumn blanks
constexpr std::string_view kRipeTooLarge = "%ERROR:120: answer too large: narrow the query\n\n";
constexpr std::string_view kIrrTooLarge = "F answer too large\n";

// The padding between "key:" and the first line of the value.
size_t padding(std::string_view key) {
  size_t used = key.size() + 1;
  return used < kValueColumn ? kValueColumn - used : 1;
}

// Where the line that begins at `pos` of `v` ends: the next line feed, or the end of `v`.
size_t lineEnd(std::string_view v, size_t pos) {
  const void* nl = std::memchr(v.data() + pos, '\n', v.size() - pos);
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - v.data()) : v.size();
}

}  // namespace

bool WriteObject(std::string& out, const RegObject& o, ObjectCursor& c, size_t room) {
  using Stage = ObjectCursor::Stage;
  const size_t limit = room > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + room;
  while (c.attribute < o.Data.size()) {
    if (out.size() >= limit) return false;
    const auto& a = o.Data[c.attribute];
    std::string_view v = a.RawValue();
    switch (c.stage) {
      case Stage::Key:
        out += a.Key();
        out += ':';
        if (!v.empty() && v[0] != '\n') out.append(padding(a.Key()), ' ');
        c.pos = 0;
        c.stage = Stage::Text;
        break;
      case Stage::LineStart:
        // A continuation line: "+" when empty, otherwise indented to the value column.
        if (c.pos == v.size() || v[c.pos] == '\n') {
          out += "+\n";
          if (c.pos == v.size()) {
            ++c.attribute;
            c.stage = Stage::Key;
          } else {
            ++c.pos;
          }
          break;
        }
        out += kIndent;
        c.stage = Stage::Text;
        break;
      case Stage::Text: {
        // As much of the line as the room takes: a line may be megabytes long.
        size_t take = std::min(v.size() - c.pos, std::max<size_t>(limit - out.size(), 1));
        const void* nl = std::memchr(v.data() + c.pos, '\n', take);
        size_t end =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - v.data()) : c.pos + take;
        out.append(v.substr(c.pos, end - c.pos));
        c.pos = end;
        if (nl) {
          out += '\n';
          ++c.pos;
          c.stage = Stage::LineStart;
        } else if (end == v.size()) {
          out += '\n';
          ++c.attribute;
          c.stage = Stage::Key;
        }
        break;
      }
    }
  }
  return true;
}

size_t ObjectSize(const RegObject& o, size_t limit) {
  size_t n = 0;
  for (const auto& a : o.Data) {
    std::string_view v = a.RawValue();
    size_t first = lineEnd(v, 0);
    n += a.Key().size() + 2 + (first > 0 ? padding(a.Key()) + first : 0);
    for (size_t pos = first; pos < v.size() && n <= limit;) {
      size_t end = lineEnd(v, pos + 1);
      size_t line = end - pos - 1;
      n += line == 0 ? 2 : kValueColumn + line + 1;
      pos = end;
    }
    if (n > limit) return limit + 1;
  }
  return n;
}

Tail Tail::RipeObjects(std::vector<const RegObject*> objects, size_t budget) {
  Tail t;
  t.form_ = Form::Ripe;
  t.objects_ = std::move(objects);
  t.budget_ = budget;
  return t;
}

Tail Tail::IrrObjects(std::vector<const RegObject*> objects, size_t cap) {
  Tail t;
  t.form_ = Form::IrrObjects;
  t.objects_ = std::move(objects);
  // Counted with a separator after each object, the last one too, so one byte more.
  t.budget_ = cap == SIZE_MAX ? cap : cap + 1;
  return t;
}

Tail Tail::IrrList(std::vector<std::string> items, size_t cap) {
  Tail t;
  t.form_ = Form::IrrList;
  t.known_ = true;
  size_t data = items.empty() ? 0 : items.size() - 1;
  for (const auto& i : items) data += i.size();
  t.cut_ = data > cap;
  if (t.cut_) {
    t.size_ = kIrrTooLarge.size();
    return t;
  }
  // Held joined: a list of short texts takes two or three times its text as strings.
  t.list_.reserve(data);
  for (const auto& i : items) {
    if (!t.list_.empty()) t.list_ += ' ';
    t.list_ += i;
  }
  t.size_ = 2 + std::to_string(data + 1).size() + data + 3;
  return t;
}

bool Tail::Measure(size_t scan) {
  if (known_ || form_ == Form::None) return true;
  if (!measureObjects(scan)) return false;
  known_ = true;
  if (form_ == Form::Ripe) {
    fit_ = measured_;
    size_ = used_ + (cut_ ? kRipeTooLarge.size() : 0);
  } else if (cut_) {
    size_ = kIrrTooLarge.size();
  } else {
    // "A<length>\n", the data and its line end (one byte per object), "C\n".
    size_ = 2 + std::to_string(used_ - 1).size() + used_ + 2;
  }
  return true;
}

bool Tail::measureObjects(size_t scan) {
  size_t scanned = 0;
  for (; measured_ < objects_.size(); ++measured_) {
    // Each object with the one byte after it must fit in what is left.
    size_t left = budget_ - used_;
    if (left == 0) {
      cut_ = true;
      return true;
    }
    size_t most = left - 1;
    size_t limit = std::min(most, scan > scanned ? scan - scanned : 0);
    size_t size = ObjectSize(*objects_[measured_], limit);
    if (size > limit) {
      if (limit < most) return false;  // not known within this call's scan
      cut_ = true;
      return true;
    }
    used_ += size + 1;
    scanned += size + 1;
  }
  return true;
}

bool Tail::Write(std::string& out, size_t room) {
  const size_t limit = room > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + room;
  if (form_ == Form::Ripe) return writeRipe(out, limit);
  if (form_ == Form::None) return false;
  return writeIrr(out, limit);
}

bool Tail::writeRipe(std::string& out, size_t limit) {
  while (next_ < fit_) {
    if (!WriteObject(out, *objects_[next_], cursor_, limit - std::min(limit, out.size())))
      return true;
    out += '\n';
    ++next_;
    cursor_ = {};
    if (out.size() >= limit && (next_ < fit_ || cut_)) return true;
  }
  if (cut_) out += kRipeTooLarge;
  form_ = Form::None;
  return false;
}

bool Tail::writeIrr(std::string& out, size_t limit) {
  if (cut_) {
    out += kIrrTooLarge;
    form_ = Form::None;
    return false;
  }
  const bool list = form_ == Form::IrrList;
  if (!headDone_) {
    out += 'A';
    out += std::to_string(list ? list_.size() + 1 : used_ - 1);
    out += '\n';
    headDone_ = true;
  }
  if (list) {
    size_t take = std::min(list_.size() - next_, limit - std::min(limit, out.size()));
    out.append(list_, next_, take);
    next_ += take;
    if (next_ < list_.size()) return true;
    out += "\nC\n";
    form_ = Form::None;
    return false;
  }
  while (next_ < objects_.size()) {
    if (out.size() >= limit) return true;
    if (!WriteObject(out, *objects_[next_], cursor_, limit - out.size())) return true;
    cursor_ = {};
    // Objects are separated by a blank line; the last one's line end closes the data.
    if (next_ + 1 < objects_.size()) out += '\n';
    ++next_;
  }
  out += "C\n";
  form_ = Form::None;
  return false;
}

}  // namespace morvane::whois
