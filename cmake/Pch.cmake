# Precompiled headers for the targets with many sources. Most of a source's front-end time goes
# to the same third-party headers (Asio's coroutines, Beast, nlohmann/json, fmt, GoogleTest,
# GTK and WebKit), parsed again by every source; each of these targets parses them once.
# The listed headers are force-included ahead of every source of the target: they are
# system headers, none of our sources defines a macro before its first include, and each
# source still includes what it uses (the layer check reads the sources, not the PCH).
#
#   orvanta_pch(TARGET SET...)   SET: std, asio, json, beast, gtest, gtk
#
# On by default: -DORVANTA_PCH=OFF compiles every source on its own headers (the check that
# each source includes what it needs).

option(ORVANTA_PCH "Precompile the heavy third-party headers of the larger targets" ON)

set(ORVANTA_PCH_std <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <utility> <vector>)
set(ORVANTA_PCH_asio <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/strand.hpp> <boost/asio/post.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/as_tuple.hpp>)
set(ORVANTA_PCH_json <nlohmann/json.hpp> <fmt/format.h>)
set(ORVANTA_PCH_beast <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp>
  <boost/beast/http.hpp> <boost/beast/ssl.hpp>)
set(ORVANTA_PCH_gtest <gtest/gtest.h> <boost/asio/use_future.hpp>)
set(ORVANTA_PCH_gtk <gtk/gtk.h> <webkit2/webkit2.h>)

# ccache caches a source built on a precompiled header only when told to trust the header's
# macros and time stamps (the header is made moments before its first use); without that,
# every such compile would run for real. Kept to this project's compiles.
if(ORVANTA_PCH)
  set(_pch_sloppiness "pch_defines,time_macros,include_file_mtime,include_file_ctime")
  if(DEFINED ENV{CCACHE_SLOPPINESS} AND NOT "$ENV{CCACHE_SLOPPINESS}" STREQUAL "")
    string(PREPEND _pch_sloppiness "$ENV{CCACHE_SLOPPINESS},")
  endif()
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=${_pch_sloppiness} ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

function(orvanta_pch target)
  if(NOT ORVANTA_PCH)
    return()
  endif()
  set(headers "")
  foreach(set IN LISTS ARGN)
    if(NOT DEFINED ORVANTA_PCH_${set})
      message(FATAL_ERROR "orvanta_pch: unknown header set '${set}'")
    endif()
    list(APPEND headers ${ORVANTA_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
