"""PCR values read back from a harness.software_tpm after QEMU ended, with
tpm2-tools. While QEMU ran, swtpm served it on its unix control socket;
once QEMU is gone the TPM's volatile state (the PCRs) is saved and swtpm
stopped (swtpm_ioctl -v, -s), then a second swtpm on the same state
directory serves TCP, is initialised with that state restored
(swtpm_ioctl -i) and tpm2_pcrread reads the registers.

read_pcrs(tpm, index) -> {bank: hex digest} for the banks the TPM keeps.
"""
import os
import re
import socket
import subprocess
import time

BANKS = ("sha1", "sha256", "sha384", "sha512")


def _free_port_pair():
    """A TCP port P on the loopback interface with P + 1 free too."""
    for _ in range(50):
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
            return port
    raise RuntimeError("no two free TCP ports in a row")


def _run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout


def parse_pcrread(text, index):
    """{bank: hex} from tpm2_pcrread's listing ("  sha256:" then
    "    9 : 0x..."), for PCR index."""
    values, bank = {}, None
    for line in text.splitlines():
        header = re.match(r"^\s*(sha\d+)\s*:\s*$", line)
        if header:
            bank = header.group(1)
            continue
        entry = re.match(r"^\s*(\d+)\s*:\s*0x([0-9A-Fa-f]+)\s*$", line)
        if entry and bank is not None and int(entry.group(1)) == index:
            values[bank] = entry.group(2).lower()
    return values


def read_pcrs(tpm, index=9):
    """The PCR's value in each bank the TPM keeps, once QEMU has ended; tpm
    is the harness.software_tpm, still entered. Stops its swtpm."""
    control = os.path.join(tpm.directory, "ctrl.sock")
    state = os.path.join(tpm.directory, "state")
    _run(["swtpm_ioctl", "--unix", control, "-v"])
    _run(["swtpm_ioctl", "--unix", control, "-s"])
    tpm.process.wait(timeout=10)
    port = _free_port_pair()
    server = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                               "--server", f"type=tcp,port={port}", "--ctrl", f"type=tcp,port={port + 1}"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                _run(["swtpm_ioctl", "--tcp", f"127.0.0.1:{port + 1}", "-i"])
                break
            except RuntimeError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise
                time.sleep(0.1)
        selection = "+".join(f"{bank}:{index}" for bank in BANKS)
        listing = _run(["tpm2_pcrread", "-T", f"swtpm:host=127.0.0.1,port={port}", selection])
        return parse_pcrread(listing, index)
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
