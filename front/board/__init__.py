"""The emulated board: its fetched parts, its image and keys, the
machine that boots them and the ssh server it is served as."""
