// What a test double recorded (a server's requests, the sizes of the chunks it got), in arrival order.
// Reading an entry it does not hold, after a wait that failed or a call that never reached it, throws
// std::out_of_range instead of reading past the end: the test fails with how many entries there were,
// where a plain vector would be undefined behaviour that a sanitizer reports as a memory fault (and the
// test run would read a late answer as a memory fault). Everything else is the vector's own.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

template <class Entry>
class Recorded : public std::vector<Entry> {
  using Base = std::vector<Entry>;

 public:
  using typename Base::size_type;
  using Base::Base;
  Recorded(Base all) : Base(std::move(all)) {}  // NOLINT: made from what was recorded

  const Entry& operator[](size_type index) const { return checked(index, "entry #" + std::to_string(index)); }
  Entry& operator[](size_type index) { return const_cast<Entry&>(std::as_const(*this)[index]); }
  const Entry& front() const { return checked(0, "the first entry"); }
  Entry& front() { return const_cast<Entry&>(std::as_const(*this).front()); }
  const Entry& back() const { return checked(this->empty() ? 0 : this->size() - 1, "the last entry"); }
  Entry& back() { return const_cast<Entry&>(std::as_const(*this).back()); }

 private:
  const Entry& checked(size_type index, const std::string& which) const {
    if (index >= this->size()) {
      throw std::out_of_range("the record holds " + std::to_string(this->size()) + " entries; the test read " + which);
    }
    return Base::operator[](index);
  }
};

}  // namespace testsupport
