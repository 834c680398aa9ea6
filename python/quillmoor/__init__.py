"""Drives a whole Quillmoor group on one machine with the real programs: the demo
(scripts/demo), the end-to-end tests (tests/e2e), the installed test (tests/install)
and the hand-over benchmark (bench/e2e) all run on it, so each step works the same way in all.

  config     the files: CURVE keys, NetBlock.ini, Quillmoor.ini, LaunchServer.ini, AfterClose.sh
  processes  starting programs in their own sessions, bounded waits, ending everything
  status     the launcher's start-state block, through quillmoor-status and byte by byte
  road       the road from the launch servers' logs: states, times, hand-overs
  run        one run: its folder, its configuration and its programs (quillmoor-ctl too), ended on
             leaving it
  netns      hosts as network namespaces, each with its own /etc entries (root only)
  unit       a systemd service unit's instance started as systemd would, without systemd
  errors     RunFailure and its kinds; progress lines
  demo       the demo's entry (python3 -m quillmoor.demo)

Python 3 standard library only, as Debian 12 ships it."""
