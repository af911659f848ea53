# The tests run the built tool against the loopback Postfix.
add_dependencies(test_it_sendtool postrix-send)
list(APPEND _props FIXTURES_REQUIRED postfix)
