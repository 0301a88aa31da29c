"""Stand-in for pyserial in command-line tests: only the port listing (see tools.list_ports)."""
