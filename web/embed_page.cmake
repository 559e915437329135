# Writes OUT, a C++ source holding the bytes of IN as web::kPage.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.new "// Made from page.html at build time.\n#include \"web/page.h\"\n\nnamespace web {\n\nconst char kPage[] = {\n${bytes}\n};\nconst size_t kPageSize = ${size};\n\n}  // namespace web\n")
file(RENAME ${OUT}.new ${OUT})
