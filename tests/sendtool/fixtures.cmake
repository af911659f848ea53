# The tests run the built tool.
add_dependencies(test_sendtool postrix-send)
