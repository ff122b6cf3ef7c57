// A one-dimensional array whose storage belongs to someone else (typically a
// NumPy array): read and written in place, kept alive by `owner`.
#pragma once

#include <cstddef>
#include <memory>

namespace opix {

template <class T>
struct SharedArray {
    T* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<void> owner;  // empty: no array assigned

    bool is_set() const { return owner != nullptr; }
};

}  // namespace opix
