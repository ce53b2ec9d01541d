#pragma once
// The memory of one document's child arrays, key indexes and attribute
// nodes: carved from a few large blocks and freed all at once with the
// document, so that building a tree costs no allocation per node.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace keltan::SimpleDOM {

class Arena {
public:
    // `expected` is a guess of the bytes needed, which sizes the first block
    // allocated; `first`, when given, is used before any block is allocated.
    explicit Arena(size_t expected, char* first = nullptr, size_t first_size = 0)
        : _free(first),
          _left(first_size),
          _next_block_size(std::clamp<size_t>(expected, MIN_BLOCK, MAX_BLOCK)) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        while (_blocks) {
            Block* prev = _blocks->prev;
            free(_blocks);
            _blocks = prev;
        }
    }

    void* allocate(size_t bytes) {
        bytes = (bytes + ALIGN - 1) & ~(ALIGN - 1);
        if (bytes > _left) grow(bytes);
        void* p = _free;
        _free += bytes;
        _left -= bytes;
        return p;
    }

private:
    static constexpr size_t ALIGN = alignof(std::max_align_t);
    static constexpr size_t MIN_BLOCK = 1024;
    // Blocks stay below the C library's mmap threshold: heap memory is
    // reused from document to document, while fresh mappings cost a page
    // fault per page on every parse.
    static constexpr size_t MAX_BLOCK = 64 << 10;

    struct alignas(ALIGN) Block {
        Block* prev;
    };

    void grow(size_t bytes) {
        size_t size = std::max(_next_block_size, bytes + sizeof(Block));
        auto block = static_cast<Block*>(malloc(size));
        if (!block) throw std::bad_alloc();
        block->prev = _blocks;
        _blocks = block;
        _free = reinterpret_cast<char*>(block + 1);
        _left = size - sizeof(Block);
        _next_block_size = std::min(_next_block_size * 2, MAX_BLOCK);
    }

    Block* _blocks = nullptr;
    char* _free = nullptr;
    size_t _left = 0;
    size_t _next_block_size;
};

}  // namespace keltan::SimpleDOM
