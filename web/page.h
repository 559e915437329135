// The page, built into the program from page.html.
#pragma once

#include <cstddef>

namespace web {

extern const char kPage[];
extern const size_t kPageSize;

}  // namespace web
