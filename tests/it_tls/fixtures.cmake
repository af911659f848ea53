list(APPEND _props FIXTURES_REQUIRED postfix)
