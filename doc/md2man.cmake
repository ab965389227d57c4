# Makes the manual page from doc/equipwatch.md:
#   cmake -DMD2MAN=go-md2man -DVERSION=1.3.0 -DIN=equipwatch.md -DOUT=equipwatch.1 -P md2man.cmake
# go-md2man's output is mended for man and mandoc: no .PP right after a
# heading, no \fC (a font that groff lacks; code is shown bold), no
# hyphenation, and table rows whose text blocks tbl can read. The
# source's HTML comments (notes and snippet marks) are left out first, as
# go-md2man only warns about them.
file(READ ${IN} text)
string(REGEX REPLACE "<!--[^>]*-->\n?" "" text "${text}")
file(WRITE ${OUT}.md "${text}")
execute_process(COMMAND ${MD2MAN} -in ${OUT}.md -out ${OUT}.raw RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${MD2MAN} failed on ${IN}")
endif()
file(READ ${OUT}.raw page)
string(REGEX REPLACE "(\n\\.S[HS] [^\n]*\n)\\.PP\n" "\\1" page "${page}")
string(REPLACE "\\fB\\fC" "\\fB" page "${page}")
# Keys, paths and messages are neither hyphenated nor stretched: .TH turns
# hyphenation back on, so the page says so after it.
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" page "${page}")
# The version in the page's footer is the build's.
string(REGEX REPLACE "(\n\\.TH [^\n]*\"equipwatch )[0-9.]+\"" "\\1${VERSION}\"" page "${page}")
# A table's text block ends on its row's line: "T}" then the next cell.
string(REPLACE "\nT}\n\t" "\nT}\t" page "${page}")
file(WRITE ${OUT} "${page}")
file(REMOVE ${OUT}.md ${OUT}.raw)
