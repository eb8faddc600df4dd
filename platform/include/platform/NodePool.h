#pragma once

#include <cstddef>
#include <new>

namespace platform {

// Memory for the nodes of one node-based container (a hash map's entries): handed out from large
// chunks by moving a pointer, a freed node kept on a list for the next one, every chunk freed with
// the pool. A store's load puts a few thousand keys into its tables at once; from a fresh heap
// each node would cost the allocator a split of its top chunk, about 190 instructions, where a
// node taken from a chunk costs a few.
//
// A pool holds nodes of one size, the first it is asked for; other requests go to the heap.
// Not thread-safe: it is used under the lock of the container it serves.
class NodePool {
 public:
  NodePool() noexcept = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    while (chunks_) {
      Chunk* next = chunks_->next;
      ::operator delete(chunks_);
      chunks_ = next;
    }
  }

  // Room for `nodes` nodes more, with the room left in the last chunk, in as few chunks as the
  // chunks' limit allows (a table about to take that many keys).
  void reserve(std::size_t nodes) noexcept {
    const std::size_t room = size_ ? static_cast<std::size_t>(end_ - cur_) / size_ : 0;
    reserved_ = nodes > room ? nodes - room : 0;
  }

  // Whether a single object of `bytes` and `align` is served here: one of the pool's size (the
  // first such request sets it).
  bool serves(std::size_t bytes, std::size_t align) noexcept {
    if (align > kAlign) return false;
    if (size_ == 0) size_ = round(bytes);
    return round(bytes) == size_;
  }

  // A node of the pool's size (serves() was true). Throws std::bad_alloc.
  void* allocate() {
    if (free_) {
      FreeNode* node = free_;
      free_ = node->next;
      return node;
    }
    if (cur_ == end_) grow();
    void* p = cur_;
    cur_ += size_;
    return p;
  }
  void deallocate(void* p) noexcept {
    auto* node = static_cast<FreeNode*>(p);
    node->next = free_;
    free_ = node;
  }

 private:
  struct Chunk {
    Chunk* next;
    std::max_align_t align[1];  // where the nodes start
  };
  struct FreeNode {
    FreeNode* next;
  };
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kMaxChunk = std::size_t{64} << 10;
  static std::size_t round(std::size_t bytes) noexcept {
    if (bytes < sizeof(FreeNode)) bytes = sizeof(FreeNode);
    return (bytes + kAlign - 1) & ~(kAlign - 1);
  }
  void grow() {
    // The nodes reserved, else chunks doubling from 64 nodes; none above 64 KiB, so that a small
    // table keeps little memory it does not use, and no chunk is large enough for the heap to
    // map fresh pages for it, where it can reuse memory just freed (a load's merge tables).
    std::size_t nodes = reserved_ > 0 ? reserved_ : nextNodes_;
    const std::size_t most = kMaxChunk / size_ > 0 ? kMaxChunk / size_ : 1;
    if (nodes > most) nodes = most;
    auto* chunk = static_cast<Chunk*>(::operator new(offsetof(Chunk, align) + nodes * size_));
    chunk->next = chunks_;
    chunks_ = chunk;
    cur_ = reinterpret_cast<char*>(chunk->align);
    end_ = cur_ + nodes * size_;
    if (reserved_ > 0)
      reserved_ = reserved_ > nodes ? reserved_ - nodes : 0;
    else
      nextNodes_ = nodes * 2;
  }

  std::size_t size_ = 0;  // of a node, rounded up to the alignment; 0 until the first request
  FreeNode* free_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t reserved_ = 0;  // nodes still to come of the last reserve
  std::size_t nextNodes_ = 64;
};

// The allocator of a container whose nodes come from a NodePool: single nodes of the pool's size
// from the pool, anything else (a hash map's bucket array) from the heap.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    if (n == 1 && pool_->serves(sizeof(T), alignof(T))) return static_cast<T*>(pool_->allocate());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && pool_->serves(sizeof(T), alignof(T)))
      pool_->deallocate(p);
    else
      ::operator delete(p);
  }
  NodePool* pool() const noexcept { return pool_; }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  NodePool* pool_;
};

}  // namespace platform
