"""A LAVA identity's credentials kept out of every line that is printed:
its URI shown without them, and each form the token may take in a
server's answer (as given, quoted in a URL, or in an Authorization header
in base64) blanked."""
import base64
import urllib.parse


def public_uri(uri):
    """The URI without its user and password."""
    parts = urllib.parse.urlsplit(uri)
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=host))


def secrets(uri, username, token):
    """Every text that would give the token, or the URI's password, away."""
    parts = urllib.parse.urlsplit(uri)
    user = parts.username if username is None else str(username)
    found = set()
    for secret in {str(token) if token is not None else None, parts.password} - {None, ""}:
        found |= {secret, urllib.parse.quote(secret, safe="")}
        for pair in {secret, "%s:%s" % (user or "", secret)}:
            found.add(base64.b64encode(pair.encode()).decode())
    return found


def blank(text, secrets):
    """The text with each secret replaced, on one line."""
    for secret in sorted(secrets, key=len, reverse=True):
        text = text.replace(secret, "***")
    return " ".join(text.split())
