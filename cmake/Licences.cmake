# Writes the licence page from the packages whose files the build embeds, so the page cannot
# drift from them. Run as a script:
#
#   cmake -DTEMPLATE=ui/licenses.html -DOUTPUT=... -DENTRIES=a.json|b.json -P Licences.cmake
#
# Each entry is a package.json of an npm package (its licence text is the LICENSE beside it;
# kind "npm package") or a record of the same shape with `kind`, `source` and `license_file`
# (a file beside it) for data that comes without a package.json of its own. The template's one
# line "<!-- @licences -->" is replaced by the lead text, the table and the licence texts.

function(_html_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A member of a JSON object, or "" when it is missing.
function(_json_or_empty out json)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  if(error)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(marker "<!-- @licences -->\n")
file(READ "${TEMPLATE}" page)
string(FIND "${page}" "${marker}" first)
string(FIND "${page}" "${marker}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${TEMPLATE} needs exactly one line <!-- @licences -->")
endif()

string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
list(LENGTH ENTRIES count)
set(rows "")
set(texts "")
foreach(entry IN LISTS ENTRIES)
  file(READ "${entry}" json)
  get_filename_component(dir "${entry}" DIRECTORY)
  _json_or_empty(name "${json}" name)
  _json_or_empty(version "${json}" version)
  _json_or_empty(licence "${json}" license)
  _json_or_empty(kind "${json}" kind)
  _json_or_empty(source "${json}" source)
  _json_or_empty(text_file "${json}" license_file)
  if(kind STREQUAL "")
    set(kind "npm package")
  endif()
  if(source STREQUAL "")
    _json_or_empty(source "${json}" repository url)
    if(source STREQUAL "")
      _json_or_empty(source "${json}" repository)
    endif()
    string(REGEX REPLACE "^git\\+" "" source "${source}")
    string(REGEX REPLACE "\\.git$" "" source "${source}")
  endif()
  if(text_file STREQUAL "")
    set(text_file LICENSE)
  endif()
  if(name STREQUAL "" OR version STREQUAL "" OR licence STREQUAL "")
    message(FATAL_ERROR "${entry} has no name, version or licence")
  endif()
  if(NOT source MATCHES "^https://")
    message(FATAL_ERROR "${entry}: the source of ${name} is not an https address")
  endif()
  if(NOT EXISTS "${dir}/${text_file}")
    message(FATAL_ERROR "${name}: its licence text ${dir}/${text_file} is missing")
  endif()
  string(MAKE_C_IDENTIFIER "${name}-${text_file}" anchor)
  string(TOLOWER "${anchor}" anchor)
  file(READ "${dir}/${text_file}" text)
  foreach(v name version licence kind source text text_file)
    _html_escape(${v} "${${v}}")
  endforeach()
  string(APPEND rows "<tr><td>${name} <span class=\"kind\">${kind}</span></td>"
    "<td>${version}</td><td>${licence} (<a href=\"#${anchor}\">text</a>)</td>"
    "<td><a href=\"${source}\">${source}</a></td></tr>\n")
  string(APPEND texts "<h3 id=\"${anchor}\">${name}: ${text_file}</h3>\n<pre>\n${text}</pre>\n")
endforeach()

if(count EQUAL 1)
  set(noun package)
else()
  set(noun packages)
endif()
set(body "")
string(APPEND body "<p class=\"lead\">Orvanta Desktop includes the following open-source software. "
  "${count} ${noun}; the licence texts follow the list.</p>\n"
  "<table>\n<thead><tr><th>Package</th><th>Version</th><th>Licence</th><th>Source</th>"
  "</tr></thead>\n<tbody>\n")
string(APPEND body "${rows}")
string(APPEND body "</tbody>\n</table>\n<h2>Licence texts</h2>\n")
string(APPEND body "${texts}")
string(REPLACE "${marker}" "${body}" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
