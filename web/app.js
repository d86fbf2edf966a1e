// The installer's pages of the gateway: the menu, the websocket channels that carry the configuration
// documents and commands, the REST calls, and the helpers that fill forms from documents and back.
'use strict';

const Mv = (() => {
  const PAGES = [
    ['index.html', 'Overview'],
    ['network.html', 'Network'],
    ['parameters.html', 'Parameters'],
    ['community.html', 'Community'],
    ['sip.html', 'SIP server'],
    ['households.html', 'Households'],
    ['firmware.html', 'Firmware'],
    ['upload.html', 'Files'],
    ['openbox.html', 'Open box'],
  ];

  // A channel whose document has not come after this long is shown as not available (it may still come).
  const DOCUMENT_WAIT_MS = 3000;
  // The gateway ignores heartbeats; they keep an idle connection open.
  const HEARTBEAT_MS = 20000;
  // A command without an answer after this long is reported as unanswered.
  const ANSWER_WAIT_MS = 5000;

  const STATE_TEXT = {
    connecting: 'Connecting to the gateway…',
    ready: 'Current values of the gateway.',
    unavailable: 'Not available: the gateway does not send this document.',
    invalid: 'Not available: the gateway sent a document this page cannot read.',
    closed: 'The connection to the gateway has closed. Reload the page to connect again.',
  };

  const LOGIN_TRIED = 'mirevale-login-tried';

  function $(selector, root = document) { return root.querySelector(selector); }

  function element(tag, text, attributes = {}) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    return node;
  }

  function currentPage() { return location.pathname.split('/').pop() || 'index.html'; }

  function addMenu() {
    const header = element('header', null, { class: 'top' });
    const bar = element('div', null, { class: 'bar' });
    bar.append(element('span', 'Mirevale gateway', { class: 'brand' }),
               element('a', 'Log out', { href: '/logout', class: 'logout', id: 'logout' }));
    header.append(bar);
    const nav = element('nav', null, { 'aria-label': 'Pages' });
    const here = currentPage();
    for (const [href, title] of PAGES) {
      const link = element('a', title, { href });
      if (href === here) link.setAttribute('aria-current', 'page');
      nav.append(link);
    }
    header.append(nav);
    document.body.prepend(header);
  }

  function websocketUrl(path) {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path;
  }

  // One websocket channel: the document the gateway pushes when the channel opens, then the answers to
  // the commands this page sends.
  class Channel {
    constructor(path, handlers = {}) {
      this.path = path;
      this.isDocument = handlers.isDocument || ((message) => !('action' in message));
      this.onDocument = handlers.onDocument || (() => {});
      this.onMessage = handlers.onMessage || (() => {});
      this.onState = handlers.onState || (() => {});
      this.waiting = [];
      this.open();
    }

    open() {
      this.hasDocument = false;
      this.onState('connecting');
      const socket = new WebSocket(websocketUrl(this.path));
      this.socket = socket;
      // The timers belong to this connection: a reload must not stop those of the next one.
      const documentTimer = setTimeout(() => {
        if (this.socket === socket && !this.hasDocument) this.onState('unavailable');
      }, DOCUMENT_WAIT_MS);
      let heartbeat = null;
      socket.onopen = () => {
        heartbeat = setInterval(() => {
          if (socket.readyState === WebSocket.OPEN) socket.send('{"action":"heartbeat"}');
        }, HEARTBEAT_MS);
      };
      socket.onmessage = (event) => {
        if (this.socket !== socket) return;
        this.receive(String(event.data));
      };
      socket.onclose = () => {
        clearInterval(heartbeat);
        clearTimeout(documentTimer);
        if (this.socket !== socket) return;
        this.socket = null;
        this.answer(undefined);
        this.onState(this.hasDocument ? 'closed' : 'unavailable');
      };
    }

    // Opens the channel again, so that the gateway sends its document anew.
    reload() {
      const old = this.socket;
      this.socket = null;
      if (old) old.close();
      this.open();
    }

    receive(text) {
      // Settings commands are answered with an empty text.
      if (text === '') { this.answer(''); return; }
      let message;
      try {
        message = JSON.parse(text);
      } catch (error) {
        if (!this.hasDocument) { this.hasDocument = true; this.onState('invalid'); }
        return;
      }
      if (!this.hasDocument && message && typeof message === 'object' && this.isDocument(message)) {
        this.hasDocument = true;
        this.onState('ready');
        this.onDocument(message);
        return;
      }
      this.answer(message);
      this.onMessage(message);
    }

    answer(reply) {
      const waiting = this.waiting;
      this.waiting = [];
      for (const resolve of waiting) resolve(reply);
    }

    sendText(text) {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
      this.socket.send(text);
      return true;
    }

    // Sends {"action":..., "data":...}; resolves with the first answer (an empty text for settings
    // commands, an object otherwise), or undefined when none comes.
    command(action, data = {}) {
      return new Promise((resolve) => {
        if (!this.sendText(JSON.stringify({ action, data }))) { resolve(undefined); return; }
        const timer = setTimeout(() => {
          this.waiting = this.waiting.filter((entry) => entry !== done);
          resolve(undefined);
        }, ANSWER_WAIT_MS);
        const done = (reply) => { clearTimeout(timer); resolve(reply); };
        this.waiting.push(done);
      });
    }
  }

  // Shows a channel state in the page's state line (an element with data-state) and enables the
  // fieldsets marked data-needs-document only while the document is there.
  function showState(state) {
    const line = $('#state');
    if (line) {
      line.dataset.state = state;
      line.textContent = STATE_TEXT[state] || state;
    }
    for (const set of document.querySelectorAll('fieldset[data-needs-document]')) {
      set.disabled = state !== 'ready';
    }
  }

  function notice(target, text, isError = false) {
    const node = typeof target === 'string' ? $(target) : target;
    if (!node) return;
    node.textContent = text;
    node.classList.toggle('error', isError);
  }

  function fillForm(form, doc) {
    for (const field of form.elements) {
      if (!field.name || !(field.name in doc)) continue;
      const value = doc[field.name];
      if (field.type === 'checkbox') field.checked = String(value) === '1';
      else field.value = value === null || value === undefined ? '' : String(value);
    }
  }

  // The form's editable values: texts, except fields marked data-number, which go as numbers.
  function readForm(form) {
    const data = {};
    for (const field of form.elements) {
      if (!field.name || field.readOnly || field.disabled || field.type === 'file') continue;
      if (field.tagName === 'BUTTON') continue;
      let value = field.type === 'checkbox' ? (field.checked ? '1' : '0') : field.value.trim();
      if ('number' in field.dataset) value = Number(value) || 0;
      data[field.name] = value;
    }
    return data;
  }

  // A page that shows one settings document in a form and saves it with one command.
  function settingsPage({ channel: path, action, form: formSelector, show }) {
    const form = $(formSelector);
    const channel = new Channel(path, {
      onState: showState,
      onDocument: (doc) => {
        fillForm(form, doc);
        if (show) show(doc, form);
      },
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const data = readForm(form);
      notice('#notice', 'Saving…');
      const reply = await channel.command(action, data);
      if (reply === undefined) {
        notice('#notice', 'The gateway did not answer; the values may not be saved.', true);
        return;
      }
      notice('#notice', 'Saved.');
      channel.reload();
    });
    return channel;
  }

  // A button that sends one command and shows its answer.
  function commandButton(button, channel, action, { confirmText, data, done } = {}) {
    button.addEventListener('click', async () => {
      if (confirmText && !window.confirm(confirmText)) return;
      const reply = await channel.command(action, data ? data() : {});
      if (done) done(reply);
    });
  }

  // The text an answer carries for the output panes ("showoutput" and the like).
  function answerText(reply) {
    if (reply === undefined) return 'No answer from the gateway.';
    if (reply === '') return 'Done.';
    if (reply.data && typeof reply.data === 'object' && 'text' in reply.data) return String(reply.data.text);
    if (typeof reply.data === 'string') return reply.data;
    return JSON.stringify(reply);
  }

  function output(pane, text) {
    const node = typeof pane === 'string' ? $(pane) : pane;
    const time = new Date().toLocaleTimeString();
    node.textContent += `${time}  ${text}\n`;
    node.scrollTop = node.scrollHeight;
  }

  // A REST call of the gateway (the session cookie goes with it); resolves with the parsed body, rejects on
  // failure.
  async function rest(path, params = {}, method = 'GET') {
    const query = new URLSearchParams(params).toString();
    const options = { method, credentials: 'same-origin', cache: 'no-store' };
    let url = path;
    if (method === 'GET') {
      if (query) url += '?' + query;
    } else {
      options.body = query;
      options.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    }
    const response = await fetch(url, options);
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    return JSON.parse(await response.text());
  }

  // Sends one file as a multipart form to an upload endpoint; resolves with the server's text.
  async function upload(path, file) {
    const form = new FormData();
    form.append('file', file, file.name);
    const response = await fetch(path, { method: 'POST', body: form, credentials: 'same-origin' });
    const text = await response.text();
    if (response.status === 413) throw new Error('the file is larger than the gateway takes');
    if (!response.ok) throw new Error(text.trim() || `HTTP ${response.status}`);
    return text.trim();
  }

  function formatBytes(count) {
    const n = Number(count) || 0;
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' kB';
    return n + ' B';
  }

  // A page may come from the browser's cache after its session ended (logged out, idle, evicted): ask
  // the server past the cache and go to the login page when it sends us there.
  async function checkSession() {
    try {
      const response = await fetch('/style.css', { cache: 'no-store', redirect: 'manual', credentials: 'same-origin' });
      if (response.type === 'opaqueredirect') location.replace('/login.html');
    } catch (error) {
      // The gateway cannot be reached: the page's channel shows that.
    }
  }

  // Logs out and leaves the page without a way back to it in the history.
  async function logOut(event) {
    event.preventDefault();
    try {
      await fetch('/logout', { cache: 'no-store', redirect: 'manual', credentials: 'same-origin' });
    } catch (error) {
      // Unreachable gateway: the login page says so when it cannot load.
    }
    location.replace('/login.html');
  }

  function start() {
    // Reaching a page means the last login worked (see login.html).
    sessionStorage.removeItem(LOGIN_TRIED);
    addMenu();
    $('#logout').addEventListener('click', logOut);
  }

  window.addEventListener('pageshow', checkSession);

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  return {
    $, element, Channel, showState, notice, fillForm, readForm, settingsPage, commandButton,
    answerText, output, rest, upload, formatBytes,
  };
})();
