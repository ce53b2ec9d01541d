#pragma once
// A range over an object that enumerates items one at a time, so that it can
// be walked with a range-based for loop:
//
//   for (std::string_view path : Enumerable<Walker>(new Walker(fs, "/dir"))) ...
//
// The object offers valid() (an item is current), get() (the current item)
// and next() (moves on; negative at the end). The range owns the object.

#include <memory>

template <typename T>
class Enumerable {
public:
    explicit Enumerable(T* obj) : obj_(obj) {}

    class iterator {
    public:
        explicit iterator(T* obj) : obj_(obj && obj->valid() ? obj : nullptr) {}
        decltype(auto) operator*() const { return obj_->get(); }
        iterator& operator++() {
            if (obj_->next() < 0 || !obj_->valid()) obj_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& rhs) const { return obj_ == rhs.obj_; }

    private:
        T* obj_;
    };

    iterator begin() { return iterator(obj_.get()); }
    iterator end() { return iterator(nullptr); }
    T* get() const { return obj_.get(); }

private:
    std::unique_ptr<T> obj_;
};
