"""The suite run by scripts/test lives in a network namespace of its own: loopback is its only
interface and carries its only routes, and an address past the machine cannot even be tried.
Skipped (exit 77) where scripts/offline could make no namespace or the suite was started some
other way."""
import errno
import os
import socket
import subprocess
import sys
import tempfile
import unittest


class OnlyLoopback(unittest.TestCase):
    def test_no_route_but_loopback(self):
        # Asked of the kernel (/sys/class/net shows the namespace it was mounted in, not ours).
        interfaces = sorted(name for _, name in socket.if_nameindex())
        self.assertEqual(interfaces, ["lo"])
        for family in ["-4", "-6"]:
            for table in ["main", "all"]:
                routes = subprocess.run(["ip", family, "route", "show", "table", table], capture_output=True,
                                        text=True, check=True, timeout=60).stdout.splitlines()
                with self.subTest(family=family, table=table):
                    self.assertEqual([r for r in routes if r.split() and " dev lo" not in f" {r} "], [])
        # Documentation addresses (routed nowhere) stand for every outside one: the kernel refuses
        # them before any packet could leave.
        for family, address in [(socket.AF_INET, "192.0.2.1"), (socket.AF_INET6, "2001:db8::1")]:
            with self.subTest(address=address), socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                with self.assertRaises(OSError) as caught:
                    s.connect((address, 443))
                self.assertIn(caught.exception.errno, (errno.ENETUNREACH, errno.EHOSTUNREACH, errno.EADDRNOTAVAIL))
        # Loopback itself works.
        with socket.create_server(("127.0.0.1", 0)) as server:
            with socket.create_connection(server.getsockname(), timeout=5):
                pass


class OwnKeymapFolder(unittest.TestCase):
    def test_x_keymaps_stay_in_the_namespace(self):
        # The X servers' compiled keymaps are files named by display number, and the numbers are
        # free or taken per network namespace: their folder is a file system of the namespace's
        # own, not the machine's.
        self.assertNotEqual(os.stat("/var/lib/xkb").st_dev, os.stat("/var/lib").st_dev)
        with tempfile.NamedTemporaryFile(dir="/var/lib/xkb", prefix="server-"):
            pass


if __name__ == "__main__":
    where = os.environ.get("KLIPSO_TEST_NETNS")
    if where != "inside":
        why = ("scripts/offline could make no private network namespace here" if where == "none"
               else "not run through scripts/test, which makes the namespace")
        print(f"skipped: {why}")
        sys.exit(77)
    unittest.main()
