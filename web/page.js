// The page's main thread: takes the files given to it, hands them to the
// workers, and shows what comes back: one row a file, its TRAX file to
// download, and the picture of the selected one. It converts and draws
// nothing itself, so that it stays responsive with a thousand boards.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    pickFiles: $('pick-files'),
    pickFolder: $('pick-folder'),
    dropZone: $('drop-zone'),
    downloadAll: $('download-all'),
    clear: $('clear'),
    progressBox: $('progress-box'),
    progress: $('progress'),
    progressText: $('progress-text'),
    rows: $('rows'),
    empty: $('empty'),
    previewTitle: $('preview-title'),
    previewStatus: $('preview-status'),
    previewBody: $('preview-body'),
    picture: $('picture'),
    drawing: $('drawing'),
    surface: $('surface'),
    layers: $('layers'),
    summary: $('summary'),
    problem: $('problem'),
    passedOver: $('passed-over'),
    passedOverCount: $('passed-over-count'),
    passedOverList: $('passed-over-list'),
    list: $('list'),
    zoomIn: $('zoom-in'),
    zoomOut: $('zoom-out'),
    fit: $('fit'),
  };

  // The workers, all from the one script embedded in the page. Conversions go
  // to a few of them; pictures and the zip to one of their own, so that a
  // preview does not wait for a long list.
  const workerUrl = URL.createObjectURL(
    new Blob([$('kalp-worker').textContent], { type: 'text/javascript' }),
  );
  const converterCount = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));

  class Pool {
    constructor(count, onReply) {
      this.workers = [];
      for (let i = 0; i < count; ++i) {
        const worker = new Worker(workerUrl);
        const slot = { worker, pending: 0 };
        worker.onmessage = (event) => {
          if (event.data.type !== 'ready') --slot.pending;
          onReply(event.data);
        };
        worker.onerror = (event) => {
          event.preventDefault();
          onReply({ type: 'worker-error', message: event.message });
        };
        this.workers.push(slot);
      }
    }

    post(job) {
      let best = this.workers[0];
      for (const w of this.workers) if (w.pending < best.pending) best = w;
      ++best.pending;
      best.worker.postMessage(job);
    }
  }

  let rows = []; // in the bytewise order of their paths, as in the list
  const rowsById = new Map();
  let nextId = 1;
  let selected = null;
  const dirty = new Set();
  let renderScheduled = false;
  let zipUrl = null;
  let traxCount = 0; // rows with a TRAX file

  const converters = new Pool(converterCount, onConverted);
  const drawer = new Pool(1, (reply) => (reply.type === 'zip' ? onZipped(reply) : onDrawn(reply)));

  function scheduleRender() {
    if (renderScheduled) return;
    renderScheduled = true;
    requestAnimationFrame(render);
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Paths in the order of their UTF-8 bytes, as kalp takes a folder's boards.
  // That is the order of code points; JavaScript compares UTF-16 units, which
  // put a code point above FFFF (a surrogate pair) before those from E000 on.
  function bytewise(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; ++i) {
      const x = a.charCodeAt(i);
      const y = b.charCodeAt(i);
      if (x === y) continue;
      const xPair = x >= 0xd800 && x <= 0xdfff;
      const yPair = y >= 0xd800 && y <= 0xdfff;
      if (xPair !== yPair) return xPair ? 1 : -1;
      return x - y;
    }
    return a.length - b.length;
  }

  // A path as text that wraps only after a '/': each part stays whole, its
  // extension with it.
  function pathNodes(path) {
    const nodes = [];
    const parts = path.split('/');
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      nodes.push(element('span', 'part', last ? part : `${part}/`));
      if (!last) nodes.push(document.createElement('wbr'));
    });
    return nodes;
  }

  // The name columns are at least as wide as the widest part of a name in
  // them, so that no part has to break.
  const measure = document.createElement('canvas').getContext('2d');
  const widest = { name: 0, trax: 0 };
  let cellFont = null;
  let cellPadding = 0;
  function widen(column, text) {
    if (cellFont === null) {
      const style = getComputedStyle(ui.list);
      // Bold, as the selected row's name is.
      cellFont = `600 ${style.fontSize} ${style.fontFamily}`;
      cellPadding = 2 * parseFloat(getComputedStyle(document.documentElement).fontSize) + 2;
    }
    measure.font = cellFont;
    let width = widest[column];
    for (const part of text.split('/')) width = Math.max(width, measure.measureText(`${part}/`).width);
    if (width > widest[column]) {
      widest[column] = width;
      ui.list.style.setProperty(`--${column}-width`, `${Math.ceil(width + cellPadding)}px`);
    }
  }

  // Where a path goes among the rows: after every row whose path is not after it.
  function placeOf(path) {
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (bytewise(rows[mid].path, path) <= 0) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // ---- Adding files

  // The main thread is never kept for long: files are taken and rows are
  // drawn in slices of a few milliseconds, with the browser's own work between
  // them. Handing a file to a worker costs a message to the browser each.
  const kSliceMs = 12;
  let waitingFiles = []; // given, but not in the list yet: those from waitingAt on
  let waitingAt = 0;
  let taking = false;

  // Each file with the folder it came from inside what was dropped or picked
  // ('' for none), and whether it was found in a folder given whole.
  function pathOf(item) {
    return item.folder ? `${item.folder}/${item.file.name}` : item.file.name;
  }

  const kTraxHead = [...'PCB FILE 4'].map((c) => c.charCodeAt(0));
  async function isTraxFile(file) {
    try {
      const head = new Uint8Array(await file.slice(0, kTraxHead.length).arrayBuffer());
      return head.length === kTraxHead.length && kTraxHead.every((byte, i) => head[i] === byte);
    } catch {
      return null; // not readable: converted, so that the failure is shown
    }
  }

  // Of a folder given whole, only board files (*.brd in any case) and TRAX
  // files become rows; the rest is listed once, as passed over. Files given
  // one by one are all taken.
  let passedOver = [];
  async function takeIn(items) {
    const taken = [];
    const unsure = [];
    for (const item of items) {
      if (!item.inFolder || /\.brd$/i.test(item.file.name)) taken.push(item);
      else unsure.push(item);
    }
    const passed = [];
    for (let at = 0; at < unsure.length; at += 256) {
      const part = unsure.slice(at, at + 256);
      const trax = await Promise.all(part.map((item) => isTraxFile(item.file)));
      part.forEach((item, i) => (trax[i] === false ? passed : taken).push(item));
    }
    if (passed.length > 0) {
      passedOver = passedOver.concat(passed.map(pathOf)).sort(bytewise);
      ui.passedOverCount.textContent =
        `${passedOver.length} ${passedOver.length === 1 ? 'file' : 'files'} passed over: ` +
        'neither board files (*.brd) nor TRAX files';
      ui.passedOverList.replaceChildren(...passedOver.map((path) => element('li', '', path)));
      ui.passedOver.hidden = false;
      ui.clear.disabled = false;
    }
    addFiles(taken);
  }

  function addFiles(items) {
    if (items.length === 0) return;
    items.sort((a, b) => bytewise(pathOf(a), pathOf(b)));
    for (const item of items) waitingFiles.push(item);
    ui.empty.hidden = true;
    ui.clear.disabled = false;
    if (!taking) {
      taking = true;
      setTimeout(takeFiles, 0);
    }
    scheduleRender();
  }

  // Each row goes to its place in the order of the paths. Files come sorted,
  // so those after every row so far are appended together.
  function takeFiles() {
    const until = performance.now() + kSliceMs;
    const fragment = document.createDocumentFragment();
    while (waitingAt < waitingFiles.length && performance.now() < until) {
      const item = waitingFiles[waitingAt++];
      const { file, folder } = item;
      const row = { id: nextId++, file, folder, path: pathOf(item), state: 'waiting' };
      row.element = makeRowElement(row);
      widen('name', row.path);
      const at = placeOf(row.path);
      if (at === rows.length) {
        fragment.appendChild(row.element.line);
      } else {
        const next = rows[at].element.line;
        next.parentNode.insertBefore(row.element.line, next);
      }
      rows.splice(at, 0, row);
      rowsById.set(row.id, row);
      converters.post({ type: 'convert', id: row.id, file, name: file.name });
    }
    ui.rows.appendChild(fragment);
    taking = waitingAt < waitingFiles.length;
    if (taking) {
      setTimeout(takeFiles, 0);
    } else {
      waitingFiles = [];
      waitingAt = 0;
    }
    scheduleRender();
  }

  // A row of the list: cells in a grid rather than a table, so that the
  // browser can skip the layout of the rows out of sight.
  function cell(className, text) {
    const e = element('div', className, text);
    e.setAttribute('role', 'cell');
    return e;
  }

  function makeRowElement(row) {
    const line = element('div', 'row waiting');
    line.setAttribute('role', 'row');
    line.dataset.id = String(row.id);
    const nameCell = cell('name');
    const select = element('button', 'select');
    select.append(...pathNodes(row.path));
    select.type = 'button';
    select.setAttribute('aria-pressed', 'false');
    select.title = 'Show this board';
    nameCell.appendChild(select);
    const result = cell('result');
    const words = element('span', 'words', 'waiting');
    const messages = element('div', 'messages');
    result.append(words, messages);
    const counts = ['tracks', 'vias', 'components', 'freeTexts'].map((name) => {
      const c = cell('count', '');
      c.dataset.count = name;
      return c;
    });
    const download = cell('download');
    line.append(nameCell, result, ...counts, download);
    return { line, select, words, messages, counts, download };
  }

  function filesOf(input, inFolder) {
    const items = [];
    for (const file of input.files) {
      const relative = file.webkitRelativePath || '';
      const cut = relative.lastIndexOf('/');
      items.push({ file, folder: cut > 0 ? relative.slice(0, cut) : '', inFolder });
    }
    return items;
  }

  ui.pickFiles.addEventListener('change', () => {
    takeIn(filesOf(ui.pickFiles, false));
    ui.pickFiles.value = '';
  });
  ui.pickFolder.addEventListener('change', () => {
    takeIn(filesOf(ui.pickFolder, true));
    ui.pickFolder.value = '';
  });

  // A dropped folder is walked whole; its files keep their places inside it.
  function readEntries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  }
  function fileOf(entry) {
    return new Promise((resolve, reject) => entry.file(resolve, reject));
  }
  async function walk(entry, items, inFolder) {
    if (entry.isFile) {
      const file = await fileOf(entry);
      const path = entry.fullPath.replace(/^\//, '');
      const cut = path.lastIndexOf('/');
      items.push({ file, folder: cut > 0 ? path.slice(0, cut) : '', inFolder });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      const children = [];
      for (let batch = await readEntries(reader); batch.length > 0; batch = await readEntries(reader)) {
        children.push(...batch);
      }
      for (const child of children) await walk(child, items, true);
    }
  }

  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    ui.dropZone.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) ui.dropZone.classList.remove('over');
  });
  document.addEventListener('drop', async (event) => {
    event.preventDefault();
    ui.dropZone.classList.remove('over');
    const transfer = event.dataTransfer;
    // The entries must be taken while the event lasts.
    const entries = [...transfer.items].map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
    const plain = [...transfer.files];
    if (entries.length > 0 && entries.every((entry) => entry !== null)) {
      const items = [];
      try {
        for (const entry of entries) await walk(entry, items, false);
      } catch (error) {
        showFailure(`A dropped folder could not be read whole: ${error && error.message ? error.message : error}`);
      }
      takeIn(items);
    } else {
      addFiles(plain.map((file) => ({ file, folder: '', inFolder: false })));
    }
  });

  // ---- Results

  function onConverted(reply) {
    if (reply.type === 'ready') {
      if (reply.failed) showFailure(`The converter could not start: ${reply.failed}`);
      return;
    }
    if (reply.type === 'worker-error') {
      showFailure(`The converter stopped: ${reply.message}`);
      return;
    }
    const row = rowsById.get(reply.id);
    if (!row || row.state !== 'waiting') return; // cleared meanwhile
    row.reply = reply;
    if (reply.failed || reply.notABoard) {
      row.state = 'failed';
    } else if (reply.kind === 'trax') {
      row.state = reply.readError || reply.tooLarge ? 'failed' : 'trax';
    } else {
      row.state = reply.status === 0 ? (reply.trackLayerRefused ? 'refused' : 'converted') : 'damaged';
      if (reply.status !== 0 && (reply.outOfMemory || reply.writeFailed)) row.state = 'failed';
      row.trax = reply.trax;
      row.traxName = reply.traxName;
      delete reply.trax;
      ++traxCount;
    }
    ++doneCount;
    if (verdictOf(row) === 'failed') ++failedCount;
    dirty.add(row);
    scheduleRender();
    if (row === selected) showPreview(row);
  }

  function showFailure(text) {
    ui.problem.textContent = text;
    ui.problem.hidden = false;
  }

  // The command line's verdict: a board converts only when it converts
  // completely, so a damaged board and one whose tracks stopped at a third
  // layer are failures, whatever the dialogue's status.
  function verdictOf(row) {
    switch (row.state) {
      case 'waiting':
        return 'waiting';
      case 'converted':
      case 'trax':
        return 'ok';
      default:
        return 'failed';
    }
  }

  // The run's own lines: those of its messages, as kalp prints them.
  function runMessages(consoleText) {
    return consoleText
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line.startsWith('***'));
  }

  function resultWords(row) {
    const r = row.reply;
    switch (row.state) {
      case 'waiting':
        return { words: 'waiting', lines: [] };
      case 'converted':
        return { words: 'converted', lines: runMessages(r.console) };
      case 'refused':
        return { words: 'track layer refused', lines: runMessages(r.console) };
      case 'damaged':
        return {
          words: r.trackLayerRefused ? 'damaged; track layer refused' : 'damaged',
          lines: runMessages(r.console),
        };
      case 'trax':
        return { words: 'TRAX file', lines: r.warnings || [] };
      default:
        if (r.failed) return { words: 'failed', lines: [r.failed] };
        if (r.notABoard) return { words: 'failed', lines: [`not an orCAD PCB board file (${r.notABoard})`] };
        if (r.tooLarge) {
          return {
            words: 'TRAX file not read',
            lines: [`${r.size} bytes, more than the ${r.limit} bytes that a TRAX file is read to`],
          };
        }
        if (r.readError) return { words: 'TRAX file not read', lines: [r.readError] };
        return { words: 'failed', lines: runMessages(r.console) };
    }
  }

  // The first message in full, any further ones behind a switch.
  function showLines(box, lines) {
    const first = lines.length > 0 ? [element('p', '', lines[0])] : [];
    if (lines.length > 1) {
      const more = element('details');
      more.appendChild(element('summary', '', `${lines.length - 1} more`));
      for (const line of lines.slice(1)) more.appendChild(element('p', '', line));
      first.push(more);
    }
    box.replaceChildren(...first);
  }

  function renderRow(row) {
    const e = row.element;
    const { words, lines } = resultWords(row);
    e.line.className = `row ${row.state}${row === selected ? ' selected' : ''}`;
    e.line.dataset.state = row.state;
    e.line.dataset.verdict = verdictOf(row);
    e.words.textContent = words;
    showLines(e.messages, lines);
    const r = row.reply;
    if (r && r.kind === 'board') {
      e.line.dataset.status = String(r.status);
      // The conversion's own time in the worker, for whoever measures the page.
      e.line.dataset.convertMs = r.convertMs.toFixed(3);
    }
    const counts = r && r.counts;
    for (const c of e.counts) c.textContent = counts ? String(counts[c.dataset.count]) : r ? '-' : '';
    if (row.trax && !e.download.firstChild) {
      // The link gets its address when it is first used: an address costs a
      // message to the browser, too much for a thousand rows at once.
      const link = element('a', 'trax-link');
      link.append(...pathNodes(row.traxName));
      widen('trax', row.traxName);
      link.href = '#';
      link.download = row.traxName.slice(row.traxName.lastIndexOf('/') + 1);
      link.title = `Download the TRAX file of ${row.path}`;
      link.addEventListener('click', () => {
        if (!row.url) row.url = URL.createObjectURL(row.trax);
        link.href = row.url;
      });
      e.download.appendChild(link);
    }
  }

  let doneCount = 0;
  let failedCount = 0;

  function render() {
    renderScheduled = false;
    const until = performance.now() + kSliceMs;
    for (const row of dirty) {
      renderRow(row);
      dirty.delete(row);
      if (performance.now() >= until) break;
    }
    if (dirty.size > 0) scheduleRender();
    const total = rows.length + waitingFiles.length - waitingAt;
    const done = doneCount;
    const failed = failedCount;
    ui.progressBox.hidden = total === 0;
    ui.progress.max = Math.max(total, 1);
    ui.progress.value = done;
    ui.progressText.textContent =
      `${done} of ${total} ${total === 1 ? 'file' : 'files'} done` + (failed > 0 ? `, ${failed} failed` : '');
    ui.downloadAll.disabled = traxCount === 0;
  }

  // ---- Selection and preview

  function select(row, focus) {
    if (selected) selected.element.select.setAttribute('aria-pressed', 'false');
    if (selected) selected.element.line.classList.remove('selected');
    selected = row;
    row.element.select.setAttribute('aria-pressed', 'true');
    row.element.line.classList.add('selected');
    if (focus) row.element.select.focus();
    showPreview(row);
  }

  // A click anywhere on a row selects it; the keys then go on from there.
  ui.rows.addEventListener('click', (event) => {
    const line = event.target.closest('.row');
    if (!line) return;
    const row = rowsById.get(Number(line.dataset.id));
    if (!row) return;
    select(row, false);
    if (!event.target.closest('a, summary')) row.element.select.focus({ preventScroll: true });
  });

  ui.rows.addEventListener('keydown', (event) => {
    const button = event.target.closest('button.select');
    if (!button) return;
    const index = rows.indexOf(rowsById.get(Number(button.closest('.row').dataset.id)));
    let to = -1;
    if (event.key === 'ArrowDown') to = Math.min(rows.length - 1, index + 1);
    if (event.key === 'ArrowUp') to = Math.max(0, index - 1);
    if (event.key === 'Home') to = 0;
    if (event.key === 'End') to = rows.length - 1;
    if (to < 0) return;
    event.preventDefault();
    select(rows[to], true);
  });

  let drawId = 0;

  function showPreview(row) {
    ui.previewTitle.replaceChildren(...pathNodes(row.path));
    ui.previewBody.hidden = true;
    const blob = row.trax || (row.state === 'trax' ? row.file : null);
    if (!blob) {
      ui.previewStatus.textContent =
        row.state === 'waiting' ? 'Not converted yet.' : `Nothing to show: ${resultWords(row).lines.join(' ')}`;
      return;
    }
    ui.previewStatus.textContent = 'Drawing…';
    drawId += 1;
    drawer.post({ type: 'draw', id: drawId, blob, title: row.path, row: row.id });
  }

  function onDrawn(reply) {
    if (reply.type !== 'draw' || reply.id !== drawId) return; // a later preview was asked for
    if (reply.failed || reply.readError) {
      ui.previewStatus.textContent = `The picture cannot be drawn: ${reply.failed || reply.readError}`;
      return;
    }
    const doc = new DOMParser().parseFromString(reply.svg, 'image/svg+xml');
    const refused = unsafePart(doc.documentElement);
    if (refused) {
      ui.previewStatus.textContent = `The picture is not shown: it holds ${refused}, which a picture of a board never holds.`;
      return;
    }
    const svg = document.importNode(doc.documentElement, true);
    ui.drawing.replaceChildren(svg);
    ui.summary.textContent = reply.summary;
    makeLayerSwitches(svg);
    ui.previewStatus.textContent = '';
    ui.previewBody.hidden = false;
    startView(svg);
  }

  // The viewer's picture is shapes, groups and texts in SVG, with nothing
  // that runs or loads: no script, no event attribute, no link, no foreign
  // content. The page's policy would not run a script anyway; this keeps one
  // escaping slip in the writer from reaching the page at all.
  const kSvg = 'http://www.w3.org/2000/svg';
  const kDrawn = new Set(['svg', 'title', 'desc', 'defs', 'clipPath', 'g', 'rect', 'line', 'circle', 'ellipse', 'path', 'polyline', 'polygon', 'text', 'tspan']);
  function unsafePart(root) {
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (e.namespaceURI !== kSvg || !kDrawn.has(e.localName)) return `a <${e.localName}> element`;
      for (const a of e.attributes) {
        if (/^on/i.test(a.localName) || /href$/i.test(a.localName)) return `the attribute ${a.name}`;
      }
    }
    return null;
  }

  // ---- Zoom and pan: the picture's viewBox is the part of the board shown.
  // The legend and the summary are text of the page beside it, at their own
  // size whatever the zoom.

  let view = null; // { svg, box: the viewBox now, fit: the board's own box }

  function setBox(box) {
    view.box = box;
    view.svg.setAttribute('viewBox', `${box.x} ${box.y} ${box.w} ${box.h}`);
    ui.picture.dataset.zoom = (view.fit.w / box.w).toFixed(4);
  }

  // The box of what is drawn, with the margin the picture gives it; the
  // whole picture when nothing is drawn.
  function boardBox(svg) {
    const whole = svg.viewBox.baseVal;
    const all = { x: whole.x, y: whole.y, w: whole.width, h: whole.height };
    const board = svg.querySelector('#board');
    if (!board) return all;
    const b = board.getBBox();
    if (!(b.width > 0 && b.height > 0)) return all;
    const t = board.transform.baseVal.consolidate();
    const m = t ? t.matrix : svg.createSVGMatrix();
    const xs = [b.x, b.x + b.width].flatMap((x) => [b.y, b.y + b.height].map((y) => m.a * x + m.c * y + m.e));
    const ys = [b.x, b.x + b.width].flatMap((x) => [b.y, b.y + b.height].map((y) => m.b * x + m.d * y + m.f));
    const margin = Math.max(0, Math.min(m.e, m.f, 20));
    const x = Math.min(...xs) - margin;
    const y = Math.min(...ys) - margin;
    return { x, y, w: Math.max(...xs) + margin - x, h: Math.max(...ys) + margin - y };
  }

  function startView(svg) {
    view = { svg, box: null, fit: null };
    view.fit = boardBox(svg);
    setBox({ ...view.fit });
  }

  // The point of the picture under a point of the window.
  function pictureAt(clientX, clientY) {
    const matrix = view.svg.getScreenCTM();
    return { x: (clientX - matrix.e) / matrix.a, y: (clientY - matrix.f) / matrix.d };
  }

  // Zooms by `factor` (above 1: in) keeping the point under (clientX, clientY) in place.
  function zoomAt(clientX, clientY, factor) {
    if (!view) return;
    const b = view.box;
    const scale = Math.min(Math.max(1 / factor, view.fit.w / 400 / b.w), (view.fit.w * 4) / b.w);
    const p = pictureAt(clientX, clientY);
    setBox({ x: p.x - (p.x - b.x) * scale, y: p.y - (p.y - b.y) * scale, w: b.w * scale, h: b.h * scale });
  }

  function zoomAtMiddle(factor) {
    const r = ui.picture.getBoundingClientRect();
    zoomAt(r.left + r.width / 2, r.top + r.height / 2, factor);
  }

  function panBy(dx, dy) {
    const matrix = view.svg.getScreenCTM();
    const b = view.box;
    setBox({ x: b.x - dx / matrix.a, y: b.y - dy / matrix.d, w: b.w, h: b.h });
  }

  // The pointer's events go to a surface laid over the picture, not to the
  // picture itself: an element with a wheel listener or a touch-action of its
  // own has the browser record where each of its descendants lies, which for
  // a picture of a hundred thousand shapes takes seconds at every change.
  ui.surface.addEventListener(
    'wheel',
    (event) => {
      if (!view) return;
      event.preventDefault();
      // A pinch on a touchpad comes as a wheel with the control key.
      const perPixel = event.ctrlKey ? 0.01 : 0.0015;
      const pixels = event.deltaY * (event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? 800 : 1);
      zoomAt(event.clientX, event.clientY, Math.exp(-pixels * perPixel));
    },
    { passive: false },
  );

  // Dragging with one pointer pans; two pointers (a pinch on a touch screen) zoom and pan.
  const pointers = new Map();
  ui.surface.addEventListener('pointerdown', (event) => {
    if (!view || (event.pointerType === 'mouse' && event.button !== 0)) return;
    event.preventDefault();
    ui.surface.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    ui.picture.classList.add('dragging');
  });
  ui.surface.addEventListener('pointermove', (event) => {
    const was = pointers.get(event.pointerId);
    if (!was || !view) return;
    const now = { x: event.clientX, y: event.clientY };
    const other = [...pointers].find(([id]) => id !== event.pointerId);
    if (other) {
      const fixed = other[1];
      const before = Math.hypot(was.x - fixed.x, was.y - fixed.y);
      const after = Math.hypot(now.x - fixed.x, now.y - fixed.y);
      panBy((now.x - was.x) / 2, (now.y - was.y) / 2);
      if (before > 0 && after > 0) zoomAt((now.x + fixed.x) / 2, (now.y + fixed.y) / 2, after / before);
    } else {
      panBy(now.x - was.x, now.y - was.y);
    }
    pointers.set(event.pointerId, now);
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    if (pointers.size === 0) ui.picture.classList.remove('dragging');
  };
  ui.surface.addEventListener('pointerup', release);
  ui.surface.addEventListener('pointercancel', release);

  ui.zoomIn.addEventListener('click', () => zoomAtMiddle(1.5));
  ui.zoomOut.addEventListener('click', () => zoomAtMiddle(1 / 1.5));
  ui.fit.addEventListener('click', () => {
    if (view) setBox({ ...view.fit });
  });

  // One switch a group of the picture, named as its legend names it.
  function makeLayerSwitches(svg) {
    const legend = [...svg.querySelectorAll('#legend text')].map((t) => t.textContent);
    const groups = svg.querySelectorAll('#board > g');
    const switches = [];
    for (const group of groups) {
      const id = group.id;
      const plain = id === 'vias' ? 'vias' : id.replace(/^layer-/, 'layer ');
      const name = legend.find((text) => text === plain || text.startsWith(`${plain}:`)) || plain;
      const label = element('label', 'layer-switch');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.dataset.group = id;
      box.addEventListener('change', () => {
        group.style.display = box.checked ? '' : 'none';
      });
      // The layer's colour, as the picture draws it.
      const swatch = element('span', 'swatch');
      swatch.style.backgroundColor = group.getAttribute('stroke') || group.getAttribute('fill') || 'transparent';
      swatch.style.opacity = group.getAttribute('opacity') || '1';
      label.append(box, swatch, ` ${name}`);
      switches.push(label);
    }
    ui.layers.replaceChildren(ui.layers.querySelector('legend') || element('legend', '', 'Layers shown'), ...switches);
  }

  // ---- Download all

  let zipId = 0;

  ui.downloadAll.addEventListener('click', () => {
    const used = new Set();
    const entries = [];
    for (const row of rows) {
      if (!row.trax) continue;
      let path = row.folder ? `${row.folder}/${row.traxName}` : row.traxName;
      // Two boards of the same name (from two drops, say) both keep their file.
      if (used.has(path)) {
        const dot = path.lastIndexOf('.');
        for (let n = 2; ; ++n) {
          const candidate = `${path.slice(0, dot)} (${n})${path.slice(dot)}`;
          if (!used.has(candidate)) {
            path = candidate;
            break;
          }
        }
      }
      used.add(path);
      entries.push({ path, blob: row.trax });
    }
    if (entries.length === 0) return;
    ui.downloadAll.disabled = true;
    ui.downloadAll.textContent = 'Packing the zip…';
    zipId += 1;
    drawer.post({ type: 'zip', id: `zip-${zipId}`, entries });
  });

  function onZipped(reply) {
    ui.downloadAll.textContent = 'Download all TRAX files (.zip)';
    ui.downloadAll.disabled = false;
    if (reply.failed) {
      showFailure(`The zip could not be made: ${reply.failed}`);
      return;
    }
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = URL.createObjectURL(new Blob([reply.zip], { type: 'application/zip' }));
    const link = element('a');
    link.href = zipUrl;
    link.download = 'trax-files.zip';
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  // ---- Clearing

  ui.clear.addEventListener('click', () => {
    for (const row of rows) if (row.url) URL.revokeObjectURL(row.url);
    rows = [];
    waitingFiles = [];
    waitingAt = 0;
    rowsById.clear();
    dirty.clear();
    doneCount = 0;
    failedCount = 0;
    traxCount = 0;
    selected = null;
    ui.rows.replaceChildren();
    ui.empty.hidden = false;
    ui.clear.disabled = true;
    ui.previewTitle.textContent = 'Preview';
    ui.previewStatus.textContent = 'Select a file in the list to see its board.';
    ui.previewBody.hidden = true;
    ui.drawing.replaceChildren();
    view = null;
    widest.name = 0;
    widest.trax = 0;
    ui.list.style.removeProperty('--name-width');
    ui.list.style.removeProperty('--trax-width');
    passedOver = [];
    ui.passedOver.hidden = true;
    ui.passedOverList.replaceChildren();
    scheduleRender();
  });
})();
