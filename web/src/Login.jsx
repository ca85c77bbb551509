import { useRef, useState } from 'react';
import axios from './http';
import I18n from './I18n';

// The login form: links an existing cloud account by its id, or registers a new one. The id
// field's text lives only here until a login or a registration puts it into the settings.
export default function Login({ setSettings }) {
  const [uid, setUid] = useState('');
  // The field's text as a reply finds it: the form may be gone by then, and the text it had last
  // counts.
  const latestUid = useRef(uid);
  latestUid.current = uid;
  // Whether a reply of this form has linked an account. A reply merges whether or not the form
  // is still shown: the web API has stored the id by then, and a save without it would erase it.
  // Of several logins only the first linking reply counts: it took the field's last text, which
  // every later one carries too, so a later one could only undo an unlink made since.
  const linked = useRef(false);
  const link = (id) => {
    if (typeof id === 'string' && id !== '') linked.current = true;
    setSettings({ ConUID: id });
  };

  // The id goes as typed: the web API decides what it accepts.
  const login = () => {
    axios
      .get('/con/user', { headers: { id: uid } })
      .then(() => {
        if (!linked.current) link(latestUid.current);
      })
      .catch((failure) => console.error(failure));
  };

  // A new account exists only through its reply, so every registration's id is taken.
  const register = (event) => {
    event.preventDefault();
    axios
      .post('/con/create')
      .then((reply) => {
        const data = reply.data;
        link(data !== null && typeof data === 'object' ? data.id : undefined);
      })
      .catch((failure) => console.error(failure));
  };

  // From 1024 px of window width on, the card and the headline side by side; narrower, the
  // headline above the card, both centred.
  return (
    <div className="hero rounded-xl shadow-xl">
      <div className="hero-content flex-col-reverse lg:flex-row">
        <div className="card flex-shrink-0 w-full max-w-sm shadow-2xl bg-base-100 lg:mr-20">
          <div className="card-body">
            <div className="form-control">
              <label className="label" htmlFor="uid">
                <span className="label-text">UID</span>
              </label>
              <input
                id="uid"
                type="text"
                className="input input-bordered w-full"
                value={uid}
                onChange={(event) => setUid(event.target.value)}
              />
              <label className="label mt-4 gap-2">
                <span className="label-text-alt">{I18n.get("Don't have an account?")}</span>
                <a href="#" className="label-text-alt link link-hover" onClick={register}>
                  {I18n.get('Register')}
                </a>
              </label>
            </div>
            {/* The whole row acts as the button. */}
            <div className="form-control mt-6" onClick={login}>
              <button type="button" className="btn btn-primary">
                {I18n.get('Login')}
              </button>
            </div>
          </div>
        </div>
        <div className="text-center lg:text-left">
          <h2 className="text-4xl sm:text-5xl font-bold">{I18n.get('Login to Connect!')}</h2>
          <p className="py-6">{I18n.get('Simple and easy to use cloud system')}</p>
        </div>
      </div>
    </div>
  );
}
