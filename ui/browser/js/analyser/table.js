// A table of any number of rows that only builds the rows in view: rows of one fixed height,
// absolutely placed in a spacer as tall as all of them, a pool of row elements reused as the view
// scrolls, redrawn at most once per frame. One row at a time may be opened to show every field
// under it. Keyboard: arrows, Page Up/Down, Home/End move the selection; Enter opens or closes it.
import { h } from "/js/dom.js";

const OVERSCAN = 4;

export class VirtualTable {
  // columns: [{ title, cls }]; cells(item) → [text per column]; detail(item) → element
  constructor({ columns, cells, detail, row_height = 26, label, id }) {
    this.columns = columns;
    this.cells = cells;
    this.detail = detail;
    this.row_height = row_height;
    this.items = [];
    this.selected = -1;
    this.opened = -1;           // index of the opened row, or -1
    this.opened_height = 0;     // extra height of its detail
    this.follow = true;         // keep the newest row in view while the user has not scrolled up
    this.pool = [];
    this.frame = null;
    this.header = h("div", { class: "vt-row vt-head", role: "row" },
      columns.map((c) => h("span", { class: `vt-cell ${c.cls ?? ""}`, role: "columnheader" }, c.title)));
    this.spacer = h("div", { class: "vt-spacer", role: "rowgroup" });
    this.viewport = h("div", { class: "vt-viewport", tabindex: "0", id, "aria-label": label,
      onscroll: () => this.on_scroll(), onkeydown: (e) => this.on_key(e) }, this.spacer);
    this.element = h("div", { class: "vt", role: "table", "aria-label": label, "aria-rowcount": "0" }, this.header, this.viewport);
    this.resize_observer = new ResizeObserver(() => this.request());
    this.resize_observer.observe(this.viewport);
  }

  destroy() {
    this.resize_observer.disconnect();
    if (this.frame !== null) cancelAnimationFrame(this.frame);
  }

  // The rows to show now; the same array may be handed again after it grew.
  set_items(items, { keep_position = true } = {}) {
    const at_end = this.at_end();
    if (!keep_position) {
      this.selected = -1;
      this.opened = -1;
    }
    this.items = items;
    if (this.selected >= items.length) this.selected = items.length - 1;
    if (this.opened >= items.length) this.opened = -1;
    this.element.setAttribute("aria-rowcount", String(items.length));
    this.spacer.style.height = `${this.total_height()}px`;
    if (this.follow && at_end) this.viewport.scrollTop = this.viewport.scrollHeight;
    this.request();
  }

  total_height() {
    return this.items.length * this.row_height + (this.opened >= 0 ? this.opened_height : 0);
  }

  at_end() {
    const v = this.viewport;
    return v.scrollTop + v.clientHeight >= v.scrollHeight - this.row_height * 2;
  }

  top_of(index) {
    return index * this.row_height + (this.opened >= 0 && index > this.opened ? this.opened_height : 0);
  }

  index_at(y) {
    if (this.opened >= 0) {
      const end_of_opened = (this.opened + 1) * this.row_height + this.opened_height;
      if (y >= end_of_opened) return this.opened + 1 + Math.floor((y - end_of_opened) / this.row_height);
      if (y >= (this.opened + 1) * this.row_height) return this.opened;
    }
    return Math.floor(y / this.row_height);
  }

  on_scroll() {
    this.follow = this.at_end();
    this.request();
  }

  request() {
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.render());
  }

  // A row element for `index`: the one that showed it last frame if there is one (its text is
  // still right), else one no longer in view, else a new one.
  new_row() {
    const cells = this.columns.map((c) => h("span", { class: `vt-cell ${c.cls ?? ""}`, role: "cell" }));
    const el = h("div", { class: "vt-row", role: "row" }, cells);
    el.addEventListener("click", () => this.toggle(Number(el.dataset.index)));
    this.spacer.append(el);
    const row = { el, cells, index: -1, item: null, detail: null };
    this.pool.push(row);
    return row;
  }

  render() {
    this.frame = null;
    const v = this.viewport;
    const first = Math.max(0, this.index_at(v.scrollTop) - OVERSCAN);
    const last = Math.min(this.items.length - 1, this.index_at(v.scrollTop + v.clientHeight) + OVERSCAN);
    const by_index = new Map();
    const free = [];
    for (const row of this.pool) {
      if (row.index >= first && row.index <= last && row.item === this.items[row.index]) by_index.set(row.index, row);
      else free.push(row);
    }
    for (let i = first; i <= last; i++) {
      let row = by_index.get(i);
      const item = this.items[i];
      if (!row) {
        row = free.pop() ?? this.new_row();
        const texts = this.cells(item);
        for (let c = 0; c < texts.length; c++) row.cells[c].textContent = texts[c];
        row.el.dataset.index = String(i);
        row.el.setAttribute("aria-rowindex", String(i + 1));
        row.index = i;
        row.item = item;
        row.el.hidden = false;
      }
      row.el.style.transform = `translateY(${this.top_of(i)}px)`;
      const selected = i === this.selected;
      if (row.selected !== selected) {
        row.selected = selected;
        row.el.classList.toggle("selected", selected);
        row.el.setAttribute("aria-selected", String(selected));
      }
      if (i === this.opened) {
        row.el.setAttribute("aria-expanded", "true");
        if (!row.detail || row.detail_item !== item) {
          row.detail?.remove();
          row.detail = h("div", { class: "vt-detail" }, this.detail(item));
          row.detail_item = item;
          row.el.append(row.detail);
          // The measure taken off-screen may differ by a few pixels; the placed row has the last word.
          const extra = row.el.offsetHeight - this.row_height;
          if (extra > 0 && extra !== this.opened_height) {
            this.opened_height = extra;
            this.spacer.style.height = `${this.total_height()}px`;
            this.request();
          }
        }
      } else if (row.detail) {
        row.detail.remove();
        row.detail = null;
        row.el.setAttribute("aria-expanded", "false");
      }
    }
    for (const row of free) {
      if (row.index === -1 && row.el.hidden) continue;
      row.el.hidden = true;
      row.index = -1;
      row.item = null;
      if (row.detail) {
        row.detail.remove();
        row.detail = null;
      }
    }
  }

  toggle(index) {
    if (index < 0 || index >= this.items.length) return;
    this.selected = index;
    if (this.opened === index) {
      this.opened = -1;
      this.opened_height = 0;
    } else {
      this.opened = index;
      // The detail's height is measured once, off-screen, so rows below it move by exactly that.
      const probe = h("div", { class: "vt-detail vt-measure" }, this.detail(this.items[index]));
      this.spacer.append(probe);
      this.opened_height = probe.offsetHeight;
      probe.remove();
    }
    this.spacer.style.height = `${this.total_height()}px`;
    // An opened row shows its fields: the view moves as little as it must to show them.
    const v = this.viewport;
    const bottom = this.top_of(index) + this.row_height + (this.opened === index ? this.opened_height : 0);
    if (bottom > v.scrollTop + v.clientHeight) v.scrollTop = Math.min(this.top_of(index), bottom - v.clientHeight);
    this.request();
  }

  select(index) {
    if (!this.items.length) return;
    this.selected = Math.max(0, Math.min(this.items.length - 1, index));
    const top = this.top_of(this.selected);
    const v = this.viewport;
    if (top < v.scrollTop) v.scrollTop = top;
    else if (top + this.row_height > v.scrollTop + v.clientHeight) v.scrollTop = top + this.row_height - v.clientHeight;
    this.request();
  }

  on_key(event) {
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / this.row_height) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (event.key in moves) this.select((this.selected < 0 ? 0 : this.selected) + moves[event.key]);
    else if (event.key === "Home") this.select(0);
    else if (event.key === "End") this.select(this.items.length - 1);
    else if (event.key === "Enter" || event.key === " ") this.toggle(this.selected);
    else if (event.key === "Escape" && this.opened >= 0) this.toggle(this.opened);
    else return;
    event.preventDefault();
  }
}
