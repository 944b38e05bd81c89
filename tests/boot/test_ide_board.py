"""Debugging from an editor on the board and on the board served over
ssh: the same debug-adapter sessions as on the emulator."""
import pytest

from support import ide
from support.builds import BOARD_TARGETS
from support.ide import check_ended_at_a_breakpoint, check_ordino, check_undula, session
from support.served import Served

# The sessions' fixtures.
modules, private = ide.modules, ide.private

BOARD = [pytest.param("board", t, id="board-" + t) for t in BOARD_TARGETS]


def ssh(program):
    """The sessions of a program on served boards: a board for each program
    and target, whose worker serves it once, so that no worker runs two
    sessions of 10-15 s in turn on one board."""
    return [pytest.param("ssh", t, id="ssh-" + t,
                         marks=pytest.mark.xdist_group("ide-served-%s-%s" % (t, program)))
            for t in BOARD_TARGETS]


@pytest.fixture
def place_of(request):
    """The served board where the case is ssh's, else None."""
    place, target = request.node.callspec.params["place"], request.node.callspec.params["target"]
    if place != "ssh":
        return None
    return request.getfixturevalue("served_" + target)


@pytest.fixture(scope="session")
def served_armel(tmp_path_factory):
    board = Served("armel", tmp_path_factory.mktemp("ide-served-armel"))
    yield board
    board.close()


@pytest.fixture(scope="session")
def served_armhf(tmp_path_factory):
    board = Served("armhf", tmp_path_factory.mktemp("ide-served-armhf"))
    yield board
    board.close()


@pytest.mark.parametrize("place,target", BOARD + ssh("undula"))
def test_undula_session(modules, place, target, place_of, private, tmp_path):
    check_undula(session(modules, "undula", place, target, private, tmp_path, place_of))


@pytest.mark.parametrize("place,target", BOARD + ssh("ordino"))
def test_ordino_session(modules, place, target, place_of, private, tmp_path):
    check_ordino(session(modules, "ordino", place, target, private, tmp_path, place_of))


@pytest.mark.parametrize("place,target", BOARD)
def test_a_session_ended_at_a_breakpoint_leaves_nothing(modules, place, target, private,
                                                        tmp_path):
    check_ended_at_a_breakpoint(session(modules, "undula", place, target, private, tmp_path,
                                        scenario="disconnect"))
