# Loaded by scripts/build-profile (CMAKE_PROJECT_INCLUDE): every compile, link and custom command runs
# under the launcher, which logs its CPU time.
set(_log ${CMAKE_BINARY_DIR}/cpu_times.log)
set(_launcher ${CMAKE_CURRENT_LIST_DIR}/launcher)
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "${_launcher} ${_log} <OBJECT>")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${_launcher} ${_log} <TARGET>")
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM "${_launcher} ${_log} <OUTPUT>")
