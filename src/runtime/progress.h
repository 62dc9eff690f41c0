// Progress lines go straight to the process's standard output, flushed line by line.
#pragma once

#include <cstdio>
#include <string_view>

namespace blobscope {

inline void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace blobscope
