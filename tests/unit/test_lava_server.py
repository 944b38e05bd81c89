"""How a run names why a LAVA server cannot be reached: the telling end
of the client library's message, one line."""
import pytest

from front.lava.server import reason_of


@pytest.mark.parametrize("message,reason", [
    ("HTTPConnectionPool(host='127.0.0.1', port=1): Max retries exceeded with url: /RPC2 "
     "(Caused by NewConnectionError('<urllib3.connection.HTTPConnection object at 0x7f>: "
     "Failed to establish a new connection: [Errno 111] Connection refused'))",
     "Connection refused"),
    # A server that went away while it was answering.
    ("('Connection aborted.', RemoteDisconnected('Remote end closed connection without "
     "response'))", "Remote end closed connection without response"),
    ("('Connection aborted.', ConnectionResetError(104, 'Connection reset by peer'))",
     "Connection reset by peer"),
    ("Name or service not known", "Name or service not known"),
])
def test_the_reason_is_the_messages_telling_end(message, reason):
    assert reason_of(message) == reason
