// The page's worker: it reads the files that the page hands it, converts each
// board with the WebAssembly core (the same conversion as kalp's), reads TRAX
// files, draws pictures with the viewer's own code and packs the zip of TRAX
// files. The page's main thread only shows what comes back.
//
// Runs after the core's script (createKalpCore) and fflate's browser build
// (self.fflate), in one script made from the page.
'use strict';

// The slots and fields of the core's binding (web/kalp_web.cpp).
const Slot = { trax: 0, console: 1, svg: 2, summary: 3, message: 4, name: 5, notABoard: 6, warnings: 7, kicad: 8 };
const Report = { status: 0, trackLayerRefused: 1, damageCount: 2, outOfMemory: 3, writeFailed: 4 };
const Count = {
  components: 0,
  pads: 1,
  outlineSegments: 2,
  componentTexts: 3,
  freeTexts: 4,
  tracks: 5,
  vias: 6,
  edgeSegments: 7,
};

// Enough of a file to tell a TRAX file from a board, and a board's head.
const kHeadBytes = 48;
// A TRAX file beyond this is not read, as kalpview reads none: the largest
// board converts into less than 4 MB.
const kMaxTraxBytes = 64 * 1024 * 1024;

const utf8 = new TextDecoder('utf-8');
const utf8Encoder = new TextEncoder();

let core = null;

async function loadCore() {
  core = await createKalpCore();
}

function put(bytes) {
  const at = core._kalp_web_input(bytes.length);
  core.HEAPU8.set(bytes, at);
}

function take(slot) {
  const at = core._kalp_web_data(slot);
  return core.HEAPU8.slice(at, at + core._kalp_web_size(slot));
}

function takeText(slot) {
  return utf8.decode(take(slot));
}

async function bytesOf(blob) {
  return new Uint8Array(await blob.arrayBuffer());
}

function counts() {
  const c = {};
  for (const [name, field] of Object.entries(Count)) c[name] = core._kalp_web_count(field);
  return c;
}

function defaultTraxName(boardName) {
  const name = utf8Encoder.encode(boardName);
  put(name);
  core._kalp_web_default_name(name.length);
  return takeText(Slot.name);
}

// The KiCad board of the TRAX file read last, as kalp --to=kicad writes it,
// with its name; or why there is none.
function kicadOf(fileName, read) {
  if (read.readError) return { kicadError: read.readError };
  if (!core._kalp_web_kicad()) return { kicadError: takeText(Slot.message) };
  const kicad = new Blob([take(Slot.kicad)], { type: 'application/octet-stream' });
  const name = utf8Encoder.encode(fileName);
  put(name);
  core._kalp_web_default_kicad_name(name.length);
  return { kicad, kicadName: takeText(Slot.name) };
}

// Reads what the TRAX file in the input holds, for the list.
function readTrax(size, converted) {
  if (core._kalp_web_read_trax(size, converted)) {
    const warnings = takeText(Slot.warnings).split('\n').filter((line) => line !== '');
    return { counts: counts(), summary: takeText(Slot.summary), warnings };
  }
  return { readError: takeText(Slot.message) };
}

async function convertFile(job) {
  const file = job.file;
  const head = await bytesOf(file.slice(0, kHeadBytes));
  put(head);
  if (core._kalp_web_is_trax(head.length)) {
    if (file.size > kMaxTraxBytes) {
      return { id: job.id, kind: 'trax', tooLarge: true, size: file.size, limit: kMaxTraxBytes };
    }
    const text = await bytesOf(file);
    put(text);
    const read = readTrax(text.length, false);
    return { id: job.id, kind: 'trax', ...read, ...kicadOf(job.name, read) };
  }
  // Only as far as the head's counts reach: a larger file is never read whole.
  const board = await bytesOf(file.slice(0, core._kalp_web_board_length(head.length)));
  put(board);
  const started = performance.now();
  const status = core._kalp_web_convert(board.length);
  const convertMs = performance.now() - started;
  // A file that holds nothing of a board gets no TRAX file.
  const notABoard = takeText(Slot.notABoard);
  if (notABoard) {
    return { id: job.id, kind: 'board', status, notABoard, console: takeText(Slot.console), convertMs };
  }
  // As a blob made here, so that the page's thread does not have to make it.
  const trax = new Blob([take(Slot.trax)], { type: 'application/octet-stream' });
  const result = {
    id: job.id,
    kind: 'board',
    status,
    console: takeText(Slot.console),
    trackLayerRefused: core._kalp_web_report(Report.trackLayerRefused) !== 0,
    damageCount: core._kalp_web_report(Report.damageCount),
    outOfMemory: core._kalp_web_report(Report.outOfMemory) !== 0,
    writeFailed: core._kalp_web_report(Report.writeFailed) !== 0,
    boardBytes: board.length,
    convertMs,
  };
  Object.assign(result, readTrax(0, true));
  Object.assign(result, kicadOf(job.name, result), { traxName: defaultTraxName(job.name), trax });
  return result;
}

async function draw(job) {
  const text = await bytesOf(job.blob);
  put(text);
  const read = readTrax(text.length, false);
  if (read.readError) return { id: job.id, readError: read.readError };
  const title = utf8Encoder.encode(job.title);
  put(title);
  core._kalp_web_svg(title.length);
  return { id: job.id, svg: takeText(Slot.svg), summary: read.summary };
}

async function zip(job) {
  const files = {};
  for (const entry of job.entries) files[entry.path] = await bytesOf(entry.blob);
  const bytes = self.fflate.zipSync(files, { level: 6 });
  return { id: job.id, zip: bytes, file: job.file };
}

// For whoever measures the page (bench/page_speed.py), the conversion alone,
// as the native one is timed: job.boards, when given, are kept here; board
// job.board is put into the core's memory, converted once to warm up, then
// job.runs times one after another. The reply is the milliseconds of those
// runs divided by their number.
let timedBoards = [];

function time(job) {
  if (job.boards) timedBoards = job.boards;
  const board = timedBoards[job.board];
  put(board);
  core._kalp_web_convert(board.length);
  const started = performance.now();
  for (let i = 0; i < job.runs; ++i) core._kalp_web_convert(board.length);
  const ms = (performance.now() - started) / job.runs;
  return { id: job.id, ms, traxBytes: core._kalp_web_size(Slot.trax) };
}

const handlers = { convert: convertFile, draw, zip, time };

// One job at a time, in the order given. A core that cannot be made fails
// each job with the reason, rather than leaving the page waiting.
let queue = loadCore().then(
  () => self.postMessage({ type: 'ready' }),
  (error) => {
    core = null;
    self.postMessage({ type: 'ready', failed: String(error) });
  },
);

self.onmessage = (event) => {
  const job = event.data;
  queue = queue.then(async () => {
    let reply;
    try {
      if (core === null) await loadCore();
      reply = await handlers[job.type](job);
    } catch (error) {
      // The core cannot be trusted after it failed (out of memory, say): a new one takes the next job.
      core = null;
      reply = { id: job.id, failed: String(error && error.message ? error.message : error) };
    }
    reply.type = job.type;
    const transfer = [];
    if (reply.zip) transfer.push(reply.zip.buffer);
    self.postMessage(reply, transfer);
  });
};
