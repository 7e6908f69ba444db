// The seller's business pages as one page module: home, orders, items, rules, accounts,
// the operation log, the rental board and the devices page. The list pages and the rental
// module share one snapshot and call each other's blocks, so they are created together.
import { createRentalUI } from './rental-ui.js';
import { createListPages } from './list-pages.js';

export function createBusinessPages(ctx) {
  let rental = null;
  const lists = createListPages({ ...ctx, rental: () => rental });
  rental = createRentalUI({ ...ctx, render: () => ctx.render() });

  const inMain = () => !ctx.windowContext?.();

  // "login-status" goes to the main window only; a failure handling it is shown, never thrown.
  ctx.listen?.('login-status', (payload) => {
    if (!inMain()) return;
    lists.handleLoginStatus(payload).catch((err) => ctx.toast(err?.message || String(err), true));
  });

  return {
    pages: {
      home: lists.home,
      orders: lists.orders,
      items: lists.items,
      rules: lists.rules,
      accounts: lists.accounts,
      logs: lists.logs,
      rental: rental.page,
      devices: rental.devicesPage,
    },
    results: lists.results,
    rentalEnabled: () => ctx.visibleAccounts().some((shop) => rental.enabled(shop.id)),
    async action(name, el) {
      if (name.startsWith('rental-')) return rental.action(name, el);
      return lists.action(name, el);
    },
    change: (event) => rental.change(event),
    input: (event) => rental.input(event) || lists.input(event),
    after(page) {
      const region = document.getElementById('login-status-region');
      if (region && inMain()) ctx.mount(region, lists.loginBanner());
      if (page === 'rental' || page === 'devices') rental.layout();
    },
    async start() {
      if (!inMain()) return;
      await lists.handleLoginStatus(await ctx.api('login_status'));
    },
  };
}
