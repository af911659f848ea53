# Logs in to the real Postfix (Cyrus SASL) that the `postfix` fixture starts.
list(APPEND _props FIXTURES_REQUIRED postfix)
