#pragma once

#include <memory>

namespace common {

// unique_ptr over a C handle with a free function, e.g. UniqueHandle<sqlite3, sqlite3_close>.
template <auto FreeFn> struct HandleDeleter {
    template <typename T> void operator()(T* handle) const {
        if (handle)
            FreeFn(handle);
    }
};

template <typename T, auto FreeFn> using UniqueHandle = std::unique_ptr<T, HandleDeleter<FreeFn>>;

} // namespace common
