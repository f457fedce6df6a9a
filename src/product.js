// The product's version and its maker's addresses, as the exports and reports print them.

export const APP_VERSION = '0.45.0';

/** The maker's web site (the same origin as the native network client's default). */
export const SITE_ORIGIN = 'https://corvada.halvorn.fr';
export const PRODUCT_PAGE = SITE_ORIGIN + '/corvada';
