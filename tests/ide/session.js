// One editor session, held as an editor holds it: the debug adapter driven
// by its test client with a configuration of .vscode/launch.json.  What the
// session saw is written to standard output as one JSON object; the test
// judges it.
//
// usage: node session.js SESSION.json
// SESSION.json: {"modules": ..., "adapter": ..., "config": {...},
//                "scenario": "undula" | "ordino" | "disconnect", "after_sort": LINE,
//                "last_output": the last line the program prints}
'use strict';
const fs = require('fs');
const path = require('path');

const session = JSON.parse(fs.readFileSync(process.argv[2]));
const { DebugClient } = require(path.join(session.modules, '@vscode/debugadapter-testsupport'));

// A boot or a busy machine takes its time.
const TIMEOUT = 240000;
// Longer than the session takes to pause the program once it is in sleep().
const SLEEP_SECONDS = 3;

const seen = { outputs: [], stops: [] };

async function stopped(dc) {
    const event = await dc.waitForEvent('stopped', TIMEOUT);
    seen.stops.push(event.body.reason);
    return event.body;
}

// The stop a request leads to, waited for from before the request goes:
// the adapter may send the stop right behind its response, and the
// client, reading both at once, emits the event before the caller of the
// request is back to listen for it (an editor listens all along).
async function stoppedAfter(dc, request) {
    const stop = stopped(dc);
    await request();
    return stop;
}

async function frames(dc, threadId) {
    const trace = await dc.stackTraceRequest({ threadId, startFrame: 0, levels: 20 });
    return trace.body.stackFrames;
}

async function scopeVariables(dc, frameId) {
    const scopes = await dc.scopesRequest({ frameId });
    const locals = scopes.body.scopes[0];
    const vars = await dc.variablesRequest({ variablesReference: locals.variablesReference });
    return { ref: locals.variablesReference, vars: vars.body.variables };
}

async function evaluate(dc, expression, frameId) {
    const got = await dc.evaluateRequest({ expression, frameId, context: 'watch' });
    if (!got.body.variablesReference) {
        return got.body.result;
    }
    // An array comes as its elements.
    const children = await dc.variablesRequest({ variablesReference: got.body.variablesReference });
    return children.body.variables.map((v) => v.value);
}

function where(frame) {
    return { name: frame.name, line: frame.line, source: frame.source && frame.source.path };
}

async function attach(dc, functionBreakpoints, sourceBreakpoints) {
    await dc.start();
    await dc.initializeRequest({ adapterID: 'gdbtarget', linesStartAt1: true,
                                 columnsStartAt1: true, pathFormat: 'path' });
    const initialized = dc.waitForEvent('initialized', TIMEOUT);
    const attached = dc.attachRequest(session.config);
    await initialized;
    const fbs = await dc.setFunctionBreakpointsRequest({
        breakpoints: functionBreakpoints.map((name) => ({ name })) });
    seen.function_breakpoints = fbs.body.breakpoints.map((b) => b.verified);
    if (sourceBreakpoints) {
        const sbs = await dc.setBreakpointsRequest(sourceBreakpoints);
        seen.source_breakpoints = sbs.body.breakpoints.map((b) => b.verified);
    }
    // The first stop, at a breakpoint, may follow the configuration at once.
    const first = stopped(dc);
    await dc.configurationDoneRequest();
    await attached;
    return first;
}

async function finish(dc, threadId) {
    const terminated = dc.waitForEvent('terminated', TIMEOUT);
    await dc.continueRequest({ threadId });
    await terminated;
    seen.terminated = true;
    // The program's last output may come after gdb is gone (over ssh, its
    // own channel): it still reaches the adapter, which is given a while.
    const deadline = Date.now() + 30000;
    while (!seen.outputs.join('').includes(session.last_output) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

async function undula(dc) {
    let stop = await attach(dc, ['sinewave']);
    const thread = stop.threadId;
    let stack = await frames(dc, thread);
    seen.first = stack.slice(0, 2).map(where);
    const locals = await scopeVariables(dc, stack[0].id);
    seen.locals = Object.fromEntries(locals.vars.map((v) => [v.name, v.value]));

    await stoppedAfter(dc, () => dc.nextRequest({ threadId: thread }));
    seen.stepped = where((await frames(dc, thread))[0]);

    stop = await stoppedAfter(dc, () => dc.continueRequest({ threadId: thread }));
    stack = await frames(dc, thread);
    seen.second = stack.slice(0, 2).map(where);
    seen.results1_128 = await evaluate(dc, 'results1[128]', stack[0].id);
    // main sleeps longer, for the pause to find it asleep.
    const mains = await scopeVariables(dc, stack[1].id);
    await dc.setVariableRequest({ variablesReference: mains.ref, name: 'howlongtosleep',
                                  value: String(SLEEP_SECONDS) });

    // Into sleep(), then on: the pause finds the program running inside
    // it, without a wait for it to get there.
    await dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'sleep' }] });
    await stoppedAfter(dc, () => dc.continueRequest({ threadId: thread }));
    seen.asleep = (await frames(dc, thread)).map(where);
    await dc.setFunctionBreakpointsRequest({ breakpoints: [] });
    await dc.continueRequest({ threadId: thread });
    await stoppedAfter(dc, () => dc.pauseRequest({ threadId: thread }));
    seen.paused = (await frames(dc, thread)).map(where);

    await finish(dc, thread);
}

async function ordino(dc) {
    const source = { path: path.join(session.config.cwd, 'ordino', 'ordino.cpp') };
    let stop = await attach(dc, ['BubbleSort'],
                            { source, breakpoints: [{ line: session.after_sort }] });
    const thread = stop.threadId;
    let stack = await frames(dc, thread);
    seen.before_at = where(stack[0]);
    seen.before = await evaluate(dc, '*a@8', stack[0].id);
    stop = await stoppedAfter(dc, () => dc.continueRequest({ threadId: thread }));
    stack = await frames(dc, thread);
    seen.after_at = where(stack[0]);
    seen.after = await evaluate(dc, '*a@8', stack[0].id);
    await dc.setBreakpointsRequest({ source, breakpoints: [] });
    await dc.setFunctionBreakpointsRequest({ breakpoints: [] });
    await finish(dc, thread);
}

// The editor's session ends while the program is stopped.
async function disconnect(dc) {
    await attach(dc, ['sinewave']);
    await dc.disconnectRequest({});
    seen.disconnected = true;
}

const SCENARIOS = { undula, ordino, disconnect };

async function main() {
    const dc = new DebugClient('node', session.adapter, 'gdbtarget',
                               { cwd: session.config.cwd, env: process.env }, true);
    dc.defaultTimeout = TIMEOUT;
    dc.on('output', (event) => seen.outputs.push(event.body.output));
    try {
        await SCENARIOS[session.scenario](dc);
    } catch (error) {
        seen.error = String(error && error.stack || error);
    } finally {
        await dc.stop().catch(() => {});
    }
    process.stdout.write(JSON.stringify(seen) + '\n');
}

main();
