# -O2 -g: optimised, still with symbols and lines.
CONFIGFLAGS := -O2 -g
