#!/bin/sh
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Doxygen input filter: the public headers use plain comments; a comment
# line or block right above a declaration becomes its documentation, and a
# trailing "// text" after a member documents that member. Lines are kept
# one for one, so Doxygen's line numbers stay right. The licence lines at
# the top of a file are no documentation.
exec sed -e '/^\/\/ SPDX-/b' \
    -e 's#^\([[:space:]]*\)// #\1/// #' \
    -e 's#^\([[:space:]]*\)//$#\1///#' \
    -e 's#^\([[:space:]]*\)/\*$#\1/**#' \
    -e 's#^\([[:space:]]*\)/\*\([^*]\)#\1/**\2#' \
    -e 's#\([;,{]\)[[:space:]]*// \(.*\)$#\1 ///< \2#' \
    "$1"
