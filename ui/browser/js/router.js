// Client-side routes over the History API. The backend answers every unknown path with
// index.html, so a reload or a shared deep link lands on the same view.
export class Router {
  constructor(routes, fallback) {
    this.routes = routes;      // [{ path: "/devices", view, title }]
    this.fallback = fallback;  // view for paths no route takes
    this.listeners = [];
    window.addEventListener("popstate", () => this.render());
    document.addEventListener("click", (event) => this.intercept(event));
  }

  match(pathname) {
    const path = pathname.replace(/\/+$/, "") || "/";
    return this.routes.find((r) => r.path === path || (r.aliases ?? []).includes(path)) ?? null;
  }

  on_change(listener) {
    this.listeners.push(listener);
  }

  navigate(path) {
    if (path !== window.location.pathname) history.pushState({}, "", path);
    this.render();
  }

  render() {
    const route = this.match(window.location.pathname);
    for (const listener of this.listeners) listener(route ?? { view: this.fallback, path: null });
  }

  intercept(event) {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target.closest("a[data-route]");
    if (!link || link.origin !== window.location.origin) return;
    event.preventDefault();
    this.navigate(link.pathname);
  }
}
