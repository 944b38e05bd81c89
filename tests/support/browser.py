"""Debian's chromium, headless, driven by its DevTools protocol over a
pipe (no port: the browser reads commands on its fd 3 and answers on fd
4, each message JSON ended by a NUL)."""
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile

# Seconds the browser may take to say anything.
WAIT = 60


class Browser:
    def __init__(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            raise FileNotFoundError("chromium")
        self.profile = tempfile.mkdtemp(prefix="browser.")
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()
        # The browser's fd 3 and fd 4, by way of fds above both.
        def fds():
            ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser, from_browser)]
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)
        self.child = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox",
             "--disable-gpu", "--no-first-run", "--user-data-dir=" + self.profile,
             "--window-size=1280,900", "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.pending = b""
        self.number = 0
        self.events = []
        self.session = None
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.send("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        self.send("Page.enable")

    def message(self):
        while b"\0" not in self.pending:
            if not select.select([self.answers], [], [], WAIT)[0]:
                raise TimeoutError("the browser said nothing for %d s" % WAIT)
            chunk = os.read(self.answers, 1 << 16)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def post(self, method, **params):
        """Sends a command; its number, to wait for its answer with answer()."""
        self.number += 1
        message = {"id": self.number, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return self.number

    def answer(self, number):
        while True:
            for event in self.events:
                if event.get("id") == number:
                    self.events.remove(event)
                    if "error" in event:
                        raise RuntimeError(str(event["error"]))
                    return event.get("result", {})
            self.events.append(self.message())

    def send(self, method, **params):
        return self.answer(self.post(method, **params))

    def wait_for(self, method):
        """The first event of that name, as it comes (answers wait aside)."""
        while True:
            for event in self.events:
                if event.get("method") == method:
                    self.events.remove(event)
                    return event.get("params", {})
            self.events.append(self.message())

    def open(self, url):
        self.send("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")

    def value(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def click(self, x, y, prompt=None):
        """A click; where it opens a prompt, the text typed into it."""
        self.send("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left",
                  clickCount=1)
        # The release's answer comes once the page runs again: after the
        # prompt it opens is answered.
        release = self.post("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y,
                            button="left", clickCount=1)
        if prompt is not None:
            self.wait_for("Page.javascriptDialogOpening")
            self.send("Page.handleJavaScriptDialog", accept=True, promptText=prompt)
        self.answer(release)

    def hover(self, x, y):
        self.send("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)

    def screenshot(self, path):
        import base64
        data = self.send("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        os.close(self.commands)
        try:
            self.child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        os.close(self.answers)
        shutil.rmtree(self.profile, ignore_errors=True)
