"""gdb's side of every command: the session make debug starts, the
relay that turns its interrupt into a signal, make attach, make plot and
the scripts gdb itself sources."""
