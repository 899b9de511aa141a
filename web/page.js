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
    zipContents: $('zip-contents'),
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
    layers: $('layers'),
    summary: $('summary'),
    problem: $('problem'),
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

  let rows = []; // in the order the files were given
  const rowsById = new Map();
  let nextId = 1;
  let selected = null;
  const dirty = new Set();
  let renderScheduled = false;
  let zipUrl = null;
  let traxCount = 0; // rows with a TRAX file
  let kicadCount = 0; // rows with a KiCad board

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

  // ---- Adding files

  // The main thread is never kept for long: files are taken and rows are
  // drawn in slices of a few milliseconds, with the browser's own work between
  // them. Handing a file to a worker costs a message to the browser each.
  const kSliceMs = 12;
  let waitingFiles = []; // given, but not in the list yet: those from waitingAt on
  let waitingAt = 0;
  let taking = false;

  // Each file with the folder it came from inside what was dropped or picked ('' for none).
  function addFiles(items) {
    if (items.length === 0) return;
    for (const item of items) waitingFiles.push(item);
    ui.empty.hidden = true;
    ui.clear.disabled = false;
    if (!taking) {
      taking = true;
      setTimeout(takeFiles, 0);
    }
    scheduleRender();
  }

  function takeFiles() {
    const until = performance.now() + kSliceMs;
    const fragment = document.createDocumentFragment();
    while (waitingAt < waitingFiles.length && performance.now() < until) {
      const { file, folder } = waitingFiles[waitingAt++];
      const row = {
        id: nextId++,
        file,
        folder,
        path: folder ? `${folder}/${file.name}` : file.name,
        state: 'waiting',
      };
      row.element = makeRowElement(row);
      fragment.appendChild(row.element.line);
      rows.push(row);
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
    const select = element('button', 'select', row.path);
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

  function filesOf(input) {
    const items = [];
    for (const file of input.files) {
      const relative = file.webkitRelativePath || '';
      const cut = relative.lastIndexOf('/');
      items.push({ file, folder: cut > 0 ? relative.slice(0, cut) : '' });
    }
    return items;
  }

  ui.pickFiles.addEventListener('change', () => {
    addFiles(filesOf(ui.pickFiles));
    ui.pickFiles.value = '';
  });
  ui.pickFolder.addEventListener('change', () => {
    addFiles(filesOf(ui.pickFolder));
    ui.pickFolder.value = '';
  });

  // A dropped folder is walked whole; its files keep their places inside it.
  function readEntries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
  }
  function fileOf(entry) {
    return new Promise((resolve, reject) => entry.file(resolve, reject));
  }
  async function walk(entry, items) {
    if (entry.isFile) {
      const file = await fileOf(entry);
      const path = entry.fullPath.replace(/^\//, '');
      const cut = path.lastIndexOf('/');
      items.push({ file, folder: cut > 0 ? path.slice(0, cut) : '' });
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      const children = [];
      for (let batch = await readEntries(reader); batch.length > 0; batch = await readEntries(reader)) {
        children.push(...batch);
      }
      children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      for (const child of children) await walk(child, items);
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
      for (const entry of entries) await walk(entry, items);
      addFiles(items);
    } else {
      addFiles(plain.map((file) => ({ file, folder: '' })));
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
      takeKicad(row, reply);
    } else {
      row.state = reply.status === 0 ? (reply.trackLayerRefused ? 'refused' : 'converted') : 'damaged';
      if (reply.status !== 0 && (reply.outOfMemory || reply.writeFailed)) row.state = 'failed';
      row.trax = reply.trax;
      row.traxName = reply.traxName;
      delete reply.trax;
      ++traxCount;
      takeKicad(row, reply);
    }
    ++doneCount;
    if (row.state === 'damaged' || row.state === 'failed') ++failedCount;
    dirty.add(row);
    scheduleRender();
    if (row === selected) showPreview(row);
  }

  // The KiCad board that the worker made beside the TRAX file, when it could.
  function takeKicad(row, reply) {
    if (!reply.kicad) return;
    row.kicad = reply.kicad;
    row.kicadName = reply.kicadName;
    delete reply.kicad;
    ++kicadCount;
  }

  function showFailure(text) {
    ui.problem.textContent = text;
    ui.problem.hidden = false;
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
    if ((row.trax || row.kicad) && !e.download.firstChild) {
      // A link gets its address when it is first used: an address costs a
      // message to the browser, too much for a thousand rows at once.
      const offer = (kind, name, blob, what) => {
        const link = element('a', kind, name);
        link.href = '#';
        link.download = name.slice(name.lastIndexOf('/') + 1);
        link.title = `Download the ${what} of ${row.path}`;
        link.addEventListener('click', () => {
          row.urls = row.urls || {};
          if (!row.urls[kind]) row.urls[kind] = URL.createObjectURL(blob);
          link.href = row.urls[kind];
        });
        e.download.appendChild(link);
      };
      if (row.trax) offer('trax-link', row.traxName, row.trax, 'TRAX file');
      if (row.kicad) offer('kicad-link', row.kicadName, row.kicad, 'KiCad board');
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
    ui.downloadAll.disabled = zipCount() === 0;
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

  ui.rows.addEventListener('click', (event) => {
    const button = event.target.closest('button.select');
    if (!button) return;
    select(rowsById.get(Number(button.closest('.row').dataset.id)), false);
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
    ui.previewTitle.textContent = row.path;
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
    const svg = document.importNode(doc.documentElement, true);
    ui.picture.replaceChildren(svg);
    ui.summary.textContent = reply.summary;
    makeLayerSwitches(svg);
    ui.previewStatus.textContent = '';
    ui.previewBody.hidden = false;
  }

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
      label.append(box, ` ${name}`);
      switches.push(label);
    }
    ui.layers.replaceChildren(ui.layers.querySelector('legend') || element('legend', '', 'Layers shown'), ...switches);
  }

  // ---- Download all

  let zipId = 0;

  // What "Download all" packs, as the switch beside it says: the TRAX files,
  // the KiCad boards or both.
  const zipKinds = {
    trax: { label: 'Download all TRAX files (.zip)', file: 'trax-files.zip', trax: true, kicad: false },
    kicad: { label: 'Download all KiCad boards (.zip)', file: 'kicad-boards.zip', trax: false, kicad: true },
    both: { label: 'Download all TRAX files and KiCad boards (.zip)', file: 'boards.zip', trax: true, kicad: true },
  };
  const zipKind = () => zipKinds[ui.zipContents.value] || zipKinds.trax;
  const zipCount = () => (zipKind().trax ? traxCount : 0) + (zipKind().kicad ? kicadCount : 0);
  ui.zipContents.addEventListener('change', () => {
    ui.downloadAll.textContent = zipKind().label;
    ui.downloadAll.disabled = zipCount() === 0;
  });

  ui.downloadAll.addEventListener('click', () => {
    const used = new Set();
    const entries = [];
    const kind = zipKind();
    const add = (row, name, blob) => {
      let path = row.folder ? `${row.folder}/${name}` : name;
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
      entries.push({ path, blob });
    };
    for (const row of rows) {
      if (kind.trax && row.trax) add(row, row.traxName, row.trax);
      if (kind.kicad && row.kicad) add(row, row.kicadName, row.kicad);
    }
    if (entries.length === 0) return;
    ui.downloadAll.disabled = true;
    ui.downloadAll.textContent = 'Packing the zip…';
    zipId += 1;
    drawer.post({ type: 'zip', id: `zip-${zipId}`, entries, file: kind.file });
  });

  function onZipped(reply) {
    ui.downloadAll.textContent = zipKind().label;
    ui.downloadAll.disabled = false;
    if (reply.failed) {
      showFailure(`The zip could not be made: ${reply.failed}`);
      return;
    }
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = URL.createObjectURL(new Blob([reply.zip], { type: 'application/zip' }));
    const link = element('a');
    link.href = zipUrl;
    link.download = reply.file || 'trax-files.zip';
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  // ---- Clearing

  ui.clear.addEventListener('click', () => {
    for (const row of rows) for (const url of Object.values(row.urls || {})) URL.revokeObjectURL(url);
    rows = [];
    waitingFiles = [];
    waitingAt = 0;
    rowsById.clear();
    dirty.clear();
    doneCount = 0;
    failedCount = 0;
    traxCount = 0;
    kicadCount = 0;
    selected = null;
    ui.rows.replaceChildren();
    ui.empty.hidden = false;
    ui.clear.disabled = true;
    ui.previewTitle.textContent = 'Preview';
    ui.previewStatus.textContent = 'Select a file in the list to see its board.';
    ui.previewBody.hidden = true;
    ui.picture.replaceChildren();
    scheduleRender();
  });
})();
