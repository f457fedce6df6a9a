try {
  const t = sessionStorage.getItem('hc_bridge_token');
  const u = new URL(location.href);
  if (t && u.searchParams.get('token') !== t) {
    u.searchParams.set('token', t);
    location.replace(u.href);
  } else if (t) {
    sessionStorage.removeItem('hc_bridge_token');
  }
} catch (_) { /* no storage: the page's text says what to do */ }
