#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An immutable key shared by every table that holds it: one block with a reference count, the
// text's hash and its bytes. A copy is a reference count, so the key-value store's tables hold
// one copy of each key between them, and a table finds a key's hash in the key instead of
// hashing it again. Compares as its text; hashes as std::hash of its text, so that a lookup by a
// view finds it (SharedKeyHash). Copies may be used and dropped on any thread.
class SharedKey {
 public:
  SharedKey() noexcept = default;
  explicit SharedKey(std::string_view text) {
    void* memory = ::operator new(sizeof(Block) + text.size());
    block_ = new (memory) Block{{1}, text.size(), std::hash<std::string_view>{}(text)};
    if (!text.empty()) std::memcpy(static_cast<char*>(memory) + sizeof(Block), text.data(), text.size());
  }
  SharedKey(const SharedKey& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedKey(SharedKey&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedKey& operator=(SharedKey other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedKey() {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(block_);
    }
  }

  std::string_view view() const noexcept {
    return block_ ? std::string_view(reinterpret_cast<const char*>(block_ + 1), block_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  // std::hash of the text.
  std::size_t hash() const noexcept { return block_ ? block_->hash : std::hash<std::string_view>{}({}); }

  friend bool operator==(const SharedKey& a, const SharedKey& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const SharedKey& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    std::size_t hash;
  };
  Block* block_ = nullptr;
};

// Hashes SharedKeys by the hash they hold and views by std::hash, which agree: a map keyed by
// SharedKey is searched with a view and no copy, and hashes no key it holds again.
struct SharedKeyHash {
  using is_transparent = void;
  std::size_t operator()(const SharedKey& key) const noexcept { return key.hash(); }
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace platform
