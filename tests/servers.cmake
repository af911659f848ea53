# CTest fixtures for the real servers the integration tests run against. A test folder
# asks for one in its fixtures.cmake, e.g. list(APPEND _props FIXTURES_REQUIRED postfix);
# CTest then runs <name>_start before the first such test and <name>_stop after the last,
# also when only a subset of tests is selected. The scripts start the servers as root on
# loopback and tolerate several CTest runs sharing them (see tests/servers/lease.sh).
foreach(_server postfix postgres)
  add_test(NAME ${_server}_start COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/servers/${_server}.sh start)
  add_test(NAME ${_server}_stop COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/servers/${_server}.sh stop)
  set_tests_properties(${_server}_start PROPERTIES FIXTURES_SETUP ${_server} LABELS servers TIMEOUT 120)
  set_tests_properties(${_server}_stop PROPERTIES FIXTURES_CLEANUP ${_server} LABELS servers TIMEOUT 120)
endforeach()
