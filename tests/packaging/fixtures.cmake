# The installed program delivers through the real Postfix.
list(APPEND _props FIXTURES_REQUIRED postfix)
