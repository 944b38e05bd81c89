"""What the tests share: the builds under test, the reference values, a
terminal of the tests' own, the sockets and processes a session leaves,
and the helpers of more than one kind of test."""
