// Page entry: boots the views.
import { invoke } from './bridge.js';

window.hc = { invoke };
