# Writes the licence page from the packages whose files the build embeds, so the page cannot
# drift from them. Run as a script:
#
#   cmake -DTEMPLATE=ui/licenses.html -DOUTPUT=... -DENTRIES=a.json|b.json
#         [-DENTRY_LIST=entries.txt] -P Licences.cmake
#
# Each entry is a package.json of an npm package (its licence text is the LICENSE beside it;
# kind "npm package") or a record of the same shape with `kind`, `source` and `license_file`
# (a file beside it) for data that comes without a package.json of its own. ENTRY_LIST names a
# file of more entries, one a line: the Debian packages (cmake/debian_licences.py), whose
# records may have no source address. Identical licence texts are written once, under every
# package that has them. The template's one line "<!-- @licences -->" is replaced by the lead
# text, the table and the licence texts.

cmake_minimum_required(VERSION 3.25)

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
if(DEFINED ENTRY_LIST)
  file(STRINGS "${ENTRY_LIST}" more)
  list(APPEND ENTRIES ${more})
endif()
list(LENGTH ENTRIES count)
set(rows "")
set(digests "")  # the distinct texts, in first-use order; each has _text_<digest>, _who_<digest>
foreach(entry IN LISTS ENTRIES)
  file(READ "${entry}" json)
  get_filename_component(dir "${entry}" DIRECTORY)
  _json_or_empty(name "${json}" name)
  _json_or_empty(version "${json}" version)
  _json_or_empty(licence "${json}" license)
  _json_or_empty(kind "${json}" kind)
  _json_or_empty(source "${json}" source)
  _json_or_empty(text_file "${json}" license_file)
  _json_or_empty(text_title "${json}" license_title)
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
  if(NOT source MATCHES "^https://" AND NOT (kind STREQUAL "Debian package" AND source STREQUAL ""))
    message(FATAL_ERROR "${entry}: the source of ${name} is not an https address")
  endif()
  if(NOT EXISTS "${dir}/${text_file}")
    message(FATAL_ERROR "${name}: its licence text ${dir}/${text_file} is missing")
  endif()
  if(text_title STREQUAL "")
    get_filename_component(text_title "${text_file}" NAME)
  endif()
  file(SHA256 "${dir}/${text_file}" digest)
  string(SUBSTRING "${digest}" 0 16 digest)
  set(anchor "text-${digest}")
  if(NOT digest IN_LIST digests)
    list(APPEND digests ${digest})
    file(READ "${dir}/${text_file}" text)
    _html_escape(text "${text}")
    set(_text_${digest} "${text}")
    set(_title_${digest} "${text_title}")
    set(_who_${digest} "")
  endif()
  list(APPEND _who_${digest} "${name}")
  foreach(v name version licence kind source)
    _html_escape(${v} "${${v}}")
  endforeach()
  if(source STREQUAL "")
    set(source_cell "")
  else()
    set(source_cell "<a href=\"${source}\">${source}</a>")
  endif()
  string(APPEND rows "<tr><td>${name} <span class=\"kind\">${kind}</span></td>"
    "<td>${version}</td><td>${licence} (<a href=\"#${anchor}\">text</a>)</td>"
    "<td>${source_cell}</td></tr>\n")
endforeach()

set(texts "")
foreach(digest IN LISTS digests)
  _html_escape(title "${_title_${digest}}")
  list(JOIN _who_${digest} ", " who)
  _html_escape(who "${who}")
  string(APPEND texts "<h3 id=\"text-${digest}\">${who}: ${title}</h3>\n<pre>\n${_text_${digest}}</pre>\n")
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
