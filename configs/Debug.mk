# -O0 -g3: every line, local and macro in the debugger.  The reference
# configuration.
CONFIGFLAGS := -O0 -g3
