# `cmake --workflow --preset demo` (or the `demo` target of any build): makes
# a sample board under the build tree, runs zarn in its node directory once
# without a configuration and once with examples/ZARN.CFG, then shows both
# reports through zarn-view as a caller sees them. The target uses the
# terminal, so from a shell zarn shows its full screen (each run clears it,
# which is why the reports come last) and zarn-view shows the reports a
# screenful at a time, the configured one in its colours, cleared by its
# @CLS@ and ending in its @PAUSE@ (a key ends the demo); elsewhere both
# write plain text. Last, the configured report is written as a web page,
# QUEUE.html in the demo directory.
set(ZARN_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)
set(ZARN_DEMO_NODE ${ZARN_DEMO_DIR}/BBS/NODE1)
# One target per step, run in this order, each saying what it does (the
# build tool shows a step's COMMENT instead of its command line).
add_custom_target(demo-board
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZARN_DEMO_DIR}
  COMMAND $<TARGET_FILE:zarn-makeboard> --quiet --users 250 --conferences 24 --long-names
          ${ZARN_DEMO_DIR}
  COMMENT "demo: a sample board of 250 users and 24 conferences in ${ZARN_DEMO_DIR}"
  DEPENDS zarn-makeboard
  VERBATIM)
add_custom_target(demo-run
  COMMAND ${CMAKE_COMMAND} -E chdir ${ZARN_DEMO_NODE} $<TARGET_FILE:zarn>
  COMMENT "demo: zarn without a configuration in ${ZARN_DEMO_NODE} (writes QUEUE.LST there)"
  DEPENDS zarn
  USES_TERMINAL
  VERBATIM)
add_custom_target(demo-run-config
  COMMAND ${CMAKE_COMMAND} -E chdir ${ZARN_DEMO_NODE} $<TARGET_FILE:zarn>
          ${PROJECT_SOURCE_DIR}/examples/ZARN.CFG
  COMMENT "demo: zarn examples/ZARN.CFG in ${ZARN_DEMO_NODE} (line 2 names C:\\BBS\\QUEUE.LST)"
  DEPENDS zarn
  USES_TERMINAL
  VERBATIM)
# `cmake --workflow` runs its build step with standard input away from the
# terminal, where zarn-view would show its pages without waiting: when the
# output is a terminal and the process has one (/dev/tty), zarn-view reads
# its keys from it. Elsewhere (CI, a pipe, no terminal) it runs as it is.
set(ZARN_DEMO_KEYS [=[if [ -t 1 ] && [ ! -t 0 ] && (: </dev/tty) 2>/dev/null; then exec "$@" </dev/tty; fi; exec "$@"]=])
add_custom_target(demo-view
  COMMAND ${CMAKE_COMMAND} -E echo ""
  COMMAND ${CMAKE_COMMAND} -E echo "== ${ZARN_DEMO_NODE}/QUEUE.LST (no configuration)"
  COMMAND sh -c "${ZARN_DEMO_KEYS}" zarn-view $<TARGET_FILE:zarn-view> ${ZARN_DEMO_NODE}/QUEUE.LST
  COMMAND ${CMAKE_COMMAND} -E echo
          "== ${ZARN_DEMO_DIR}/BBS/QUEUE.LST (examples/ZARN.CFG, whose line 2 is C:\\BBS\\QUEUE.LST)"
  COMMAND sh -c "${ZARN_DEMO_KEYS}" zarn-view $<TARGET_FILE:zarn-view> ${ZARN_DEMO_DIR}/BBS/QUEUE.LST
  COMMENT "demo: both reports through zarn-view, as a caller sees them"
  DEPENDS zarn-view
  USES_TERMINAL
  VERBATIM)
add_custom_target(demo-html
  COMMAND $<TARGET_FILE:zarn-view> --html --updated -o ${ZARN_DEMO_DIR}/QUEUE.html
          ${ZARN_DEMO_DIR}/BBS/QUEUE.LST
  COMMENT "demo: the configured report as a web page, ${ZARN_DEMO_DIR}/QUEUE.html"
  DEPENDS zarn-view
  VERBATIM)
add_dependencies(demo-run demo-board)
add_dependencies(demo-run-config demo-run)
add_dependencies(demo-view demo-run-config)
add_dependencies(demo-html demo-view)
add_custom_target(demo
  COMMENT "demo: done; the board and both reports stay in ${ZARN_DEMO_DIR}"
  VERBATIM)
add_dependencies(demo demo-html)
