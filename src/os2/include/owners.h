// SPDX-License-Identifier: MIT
// Owners for every module, the layer's own code included: they give back
// the memory blocks of the layer's heap and the handles of its calls that
// they hold when they go. The tools that need nothing of the layer are
// base's (base.h).
//
// Nothing here throws. An owner that cannot get memory answers false and
// keeps what it held, so that its caller answers 8 (not enough memory) and
// the allocation-fault tests reach every allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "os2.h"

namespace denlo::os2 {

// ---------------------------------------------------------------- memory
// Owns `count` elements of T in one block from MemAlloc, and gives the block
// back when it goes. It treats the elements as bytes: nothing is
// constructed, destroyed or cleared, and moving the owner copies none of
// them.
template <typename T>
class Array {
  static_assert(std::is_trivially_copyable<T>::value, "the elements are copied as bytes");

 public:
  constexpr Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  Array(Array&& other) noexcept : items_(other.items_), count_(other.count_) { other.Forget(); }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      MemFree(items_);
      items_ = other.items_;
      count_ = other.count_;
      other.Forget();
    }
    return *this;
  }
  ~Array() { MemFree(items_); }

  // Replaces the block held by a new one of `count` elements. Answers false
  // when there is no memory; the block held then stays.
  bool Allocate(size_t count) { return Grow(count, 0); }
  // Replaces the block held by a new one of `count` elements whose first
  // `kept` are copied from the old one (kept <= both counts). Answers false
  // when there is no memory; the block held then stays.
  bool Grow(size_t count, size_t kept) {
    if (count > SIZE_MAX / sizeof(T)) return false;
    T* items = static_cast<T*>(MemAlloc(count * sizeof(T)));
    if (items == nullptr) return false;
    if (kept > 0) std::memcpy(items, items_, kept * sizeof(T));
    MemFree(items_);
    items_ = items;
    count_ = count;
    return true;
  }
  // Takes `items`, a MemAlloc block of `count` elements, in place of the
  // block held.
  void Adopt(T* items, size_t count) {
    MemFree(items_);
    items_ = items;
    count_ = count;
  }
  // Hands the block on; its new owner gives it back with MemFree.
  T* Release() {
    T* items = items_;
    Forget();
    return items;
  }
  void Reset() { Adopt(nullptr, 0); }

  T* get() const { return items_; }
  size_t size() const { return count_; }
  T& operator[](size_t i) const { return items_[i]; }

 private:
  void Forget() {
    items_ = nullptr;
    count_ = 0;
  }

  T* items_ = nullptr;
  size_t count_ = 0;
};

// Where arrays of several types lie in one block, one behind the other,
// each aligned for its type. A size that does not fit size_t is answered
// as SIZE_MAX, which no allocation gives.
class Layout {
 public:
  // The offset at which `count` elements of T begin.
  template <typename T>
  size_t Place(size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "a block is aligned for any type");
    const size_t at = (size_ + alignof(T) - 1) / alignof(T) * alignof(T);
    if (at < size_ || count > (SIZE_MAX - at) / sizeof(T)) {
      size_ = SIZE_MAX;
      return 0;
    }
    size_ = at + count * sizeof(T);
    return at;
  }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// One MemAlloc block holding the arrays that a Layout placed.
class Block {
 public:
  bool Allocate(const Layout& layout) { return bytes_.Allocate(layout.size()); }
  // The array that the layout placed at `offset`.
  template <typename T>
  T* At(size_t offset) const {
    return reinterpret_cast<T*>(bytes_.get() + offset);
  }
  bool IsHeld() const { return bytes_.get() != nullptr; }
  void Reset() { bytes_.Reset(); }

 private:
  Array<unsigned char> bytes_;
};

// ---------------------------------------------------------------- handles
// One open handle, given back when the owner goes. `Kind` names the value
// that stands for no handle (Kind::kNone) and gives a handle back
// (Kind::Close, which answers what the system answered).
template <typename Kind>
class Handle {
 public:
  using Value = std::remove_const_t<decltype(Kind::kNone)>;

  constexpr Handle() = default;
  explicit Handle(Value value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      value_ = other.Release();
    }
    return *this;
  }
  ~Handle() { Close(); }

  Value get() const { return value_; }
  bool IsOpen() const { return value_ != Kind::kNone; }
  // Gives the handle back now and answers what that answered; without a
  // handle, what Kind::Close answers for success.
  auto Close() {
    const Value value = Release();
    return value != Kind::kNone ? Kind::Close(value) : decltype(Kind::Close(value))();
  }
  // Hands the handle on; its new owner closes it.
  Value Release() {
    const Value value = value_;
    value_ = Kind::kNone;
    return value;
  }

 private:
  Value value_ = Kind::kNone;
};

// A handle of the layer's file calls (DosOpen and the like). All ones stands
// for no handle, a value that neither a descriptor nor a handle of the
// layer reaches.
struct FileKind {
  static constexpr HFILE kNone = ~HFILE(0);
  static APIRET Close(HFILE file) { return DosClose(file); }
};
using File = Handle<FileKind>;

}  // namespace denlo::os2
